"""The charts of docs/performance.md. draw: each scaling row's ratio to its yardstick against its
size (log scale), one line per path family, the family's goal dashed in its colour; families whose
sizes count different things (bytes, fields, elements, depth, writes) get panels of their own, and
so do the two-thread rows, whose throughput ratio is better when higher. draw_messages:
messages per second, tolvex beside the bare codec, one panel a body format, a pair of bars a size.

Drawn by bench.py; the SVG is kept stable between runs of equal figures (no date, fixed ids).
"""

import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt

STYLE = {"svg.hashsalt": "tolvex-bench", "svg.fonttype": "none", "font.size": 9}

RATIO = "ratio to the yardstick"
# Two threads against one: a throughput ratio, where the goal is a floor rather than a ceiling.
THROUGHPUT = "throughput ratio, two threads / one\n(higher is better)"

PANELS = (
    ("payload size (bytes)", ("json set+get", "msgpack set+get", "body set+get"), RATIO),
    ("fields in the map", ("to_dict map (fields)", "dict2container map (fields)"), RATIO),
    ("elements in one list", ("to_dict list (elements)", "dict2container list (elements)"), RATIO),
    ("nesting depth (levels)", ("dict2container depth (lists)", "dict2container depth (dicts)"), RATIO),
    ("writes to one message", ("reused message (writes)",), RATIO),
    ("fields in each thread's map", ("to_dict two threads (fields)",), THROUGHPUT),
)


def draw(path, rows):
    plt.rcParams.update(STYLE)
    fig, axes = plt.subplots(3, 2, figsize=(11, 11))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, (xlabel, families, ylabel) in zip(axes.flat, PANELS, strict=True):
        drawn = False
        for i, family in enumerate(families):
            points = sorted((p["x"], p["ratio"], p["goal"]) for p in rows if p["family"] == family)
            if not points:
                continue
            drawn = True
            colour = colours[i % len(colours)]
            xs = [x for x, _, _ in points]
            ax.plot(xs, [r for _, r, _ in points], "o-", color=colour, label=family, markersize=4)
            goals = [(x, g) for x, _, g in points if g is not None]
            if goals:
                ax.step([x for x, _ in goals], [g for _, g in goals], "--", where="mid", color=colour,
                        alpha=0.7, linewidth=1)
        ax.axhline(1.0, color="0.6", linewidth=0.8)
        ax.set_xscale("log")
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        top = max((p["ratio"] for p in rows if p["family"] in families), default=1.0)
        if top > 4:
            # Ratios far above the goals: a logarithmic scale keeps the goals and the 1 in sight.
            ax.set_yscale("log", base=2)
            ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
        else:
            ax.set_ylim(bottom=0)
        ax.grid(True, which="major", color="0.9")
        if drawn:
            ax.legend(fontsize=8, loc="best")
    fig.suptitle("tolvex / yardstick, median of interleaved rounds (lower is better; two threads / one: higher "
                 "is better); dashed: goal", fontsize=10)
    save(fig, path)


MESSAGE_PANELS = (("message json", "JSON body", "orjson"), ("message msgpack", "MessagePack body", "msgpack"))


def draw_messages(path, rows):
    """`rows`: the message rows (family, size, a and b in ns per message)."""
    plt.rcParams.update(STYLE)
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.8))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, (family, title, codec) in zip(axes, MESSAGE_PANELS, strict=True):
        points = sorted((p["x"], p["size"], 1e9 / p["a"], 1e9 / p["b"]) for p in rows if p["family"] == family)
        places = range(len(points))
        width = 0.38
        for shift, side, colour, label in ((-width / 2, 2, colours[0], "tolvex"), (width / 2, 3, colours[1], codec)):
            bars = ax.bar([i + shift for i in places], [pt[side] for pt in points], width, color=colour, label=label)
            ax.bar_label(bars, labels=[f"{pt[side] / 1000:,.0f} K" for pt in points], fontsize=7, padding=2)
        ax.set_xticks(list(places), [pt[1] for pt in points])
        ax.set_xlabel("body size (JSON text)")
        ax.set_ylabel("messages per second")
        # The sizes span a hundredfold in rate: a logarithmic scale keeps the small bodies' bars apart.
        ax.set_yscale("log")
        ax.set_ylim(top=ax.get_ylim()[1] * 2)
        ax.set_title(title)
        ax.grid(True, axis="y", which="major", color="0.9")
        ax.set_axisbelow(True)
        ax.legend(fontsize=8, loc="upper right")
    fig.suptitle("messages per second: build, set dest and body, read the body (higher is better)", fontsize=10)
    save(fig, path)


def save(fig, path):
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})  # the format from the name: .svg, or .png to look
    plt.close(fig)
