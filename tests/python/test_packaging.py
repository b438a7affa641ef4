"""The wheel: built without isolation, installed into a fresh venv, used from outside the checkout.
The sdist and the build type a plain configure gets."""

import email.parser
import os
import pathlib
import posixpath
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import BUILD, ROOT

# The first test that needs the wheel builds it: minutes, not the seconds a test is otherwise given.
pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]

# The wheel's copy of the library: a name of its own, never the usual libsolclient.so, which another
# library loaded in the process (the vendor's own) may already hold.
BUNDLED = re.compile(r"libsolclient-[0-9a-f]{8}\.(so|dylib)")

# What a wheel's binaries may need from the system: the C and C++ runtimes.
RUNTIMES = re.compile(r"(libc|libm|libstdc\+\+|libc\+\+|libc\+\+abi|libgcc_s)\.so(\.\d+)*|ld-linux[-\w.]*\.so(\.\d+)*")


def completed(args, env=None, **kwargs):
    """Runs args, which must succeed, with the variables env added; returns the CompletedProcess."""
    # PYTHONPATH would let the build folder's module stand in for the installed one.
    env = {**{k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, **(env or {})}
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=900, **kwargs)
    assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
    return done


def run(args, **kwargs):
    return completed(args, **kwargs).stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    # A build folder that persists beside the usual one keeps rebuilds incremental.
    run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "-o", str(out),
         f"-Cbuild-dir={BUILD.parent / 'wheel'}"], cwd=ROOT)
    (found,) = out.glob("tolvex-*.whl")
    return found


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    home = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", "--system-site-packages", str(home / "env")])
    python = home / "env" / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(wheel)])
    return python


def bundled_library(wheel):
    """The library's path in the wheel: the one file of tolvex.libs/."""
    (found,) = [n for n in zipfile.ZipFile(wheel).namelist() if n.startswith("tolvex.libs/")]
    return found


def test_wheel_holds_module_library_and_stubs(wheel):
    names = {n for n in zipfile.ZipFile(wheel).namelist() if ".dist-info/" not in n}
    module = "tolvex" + sysconfig.get_config_var("EXT_SUFFIX")
    library = bundled_library(wheel)
    assert BUNDLED.fullmatch(posixpath.basename(library)), library
    assert names == {module, library, "tolvex-stubs/__init__.pyi"}


# --- What the binaries need --------------------------------------------------------------------

def run_path_folder(binary, entry):
    """The folder of the wheel that a run path entry of the binary names; None when it leads outside."""
    inside = re.fullmatch(r"\$(?:ORIGIN|\{ORIGIN\})(/.*)?", entry)
    folder = posixpath.normpath(posixpath.join(posixpath.dirname(binary), "." + (inside[1] or ""))) if inside else ".."
    return None if folder == ".." or folder.startswith("../") else folder


def link_problems(binaries):
    """What is wrong with the links of the binaries, given as {path in the wheel: {tag: [values]}} from
    their dynamic sections: each may need only the runtimes and binaries of the wheel that its run
    path finds, and its run path may name only folders of the wheel, relative to its own."""
    problems = []
    for path, dynamic in binaries.items():
        entries = [e for value in dynamic.get("RUNPATH", []) + dynamic.get("RPATH", []) for e in value.split(":")]
        folders = [run_path_folder(path, entry) for entry in entries]
        problems += [f"{path}: run path {entry!r} leads outside the wheel"
                     for entry, folder in zip(entries, folders, strict=True) if folder is None]
        found = {posixpath.basename(b) for b in binaries if (posixpath.dirname(b) or ".") in folders}
        problems += [f"{path}: needs {name}, neither a runtime nor a binary of the wheel on its run path"
                     for name in dynamic.get("NEEDED", []) if not RUNTIMES.fullmatch(name) and name not in found]
    return problems


LIBRARY = "libsolclient-0123abcd.so"
MODULE = {"NEEDED": [LIBRARY, "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"],
          "RUNPATH": ["$ORIGIN/tolvex.libs"]}
IN_LIBS = {"NEEDED": ["libstdc++.so.6", "libc.so.6", "ld-linux-x86-64.so.2"], "SONAME": [LIBRARY]}


@pytest.mark.parametrize("module, library_path, fault", [
    (MODULE, f"tolvex.libs/{LIBRARY}", None),
    ({**MODULE, "NEEDED": [*MODULE["NEEDED"], "libspdlog.so.1.15", "libfmt.so.11"]}, f"tolvex.libs/{LIBRARY}",
     "needs libspdlog.so.1.15"),
    ({**MODULE, "RUNPATH": ["$ORIGIN"]}, f"tolvex.libs/{LIBRARY}", f"needs {LIBRARY}"),
    (MODULE, LIBRARY, f"needs {LIBRARY}"),
    ({**MODULE, "RUNPATH": ["$ORIGIN/tolvex.libs:/usr/lib"]}, f"tolvex.libs/{LIBRARY}", "'/usr/lib'"),
    ({**MODULE, "RPATH": ["$ORIGIN/../tolvex.libs"]}, f"tolvex.libs/{LIBRARY}", "'$ORIGIN/../tolvex.libs'"),
], ids=["runtimes-and-each-other", "system-library", "library-off-the-run-path", "library-not-in-its-folder",
        "absolute-run-path", "run-path-out-of-the-wheel"])
def test_link_check_finds_each_fault(module, library_path, fault):
    problems = link_problems({"tolvex.so": module, library_path: IN_LIBS})
    assert problems == [] if fault is None else any(fault in p for p in problems), problems


def dynamic_section(path):
    found = {}
    for tag, value in re.findall(r"\((\w+)\)[^\[\n]*\[([^\]]*)\]", run(["readelf", "-d", "-W", str(path)])):
        found.setdefault(tag, []).append(value)
    return found


@pytest.mark.skipif(sys.platform != "linux", reason="reads ELF dynamic sections")
def test_wheel_binaries_need_only_the_runtimes_and_each_other(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as whl:
        whl.extractall(tmp_path)
        names = whl.namelist()
    binaries = {name: dynamic_section(tmp_path / name) for name in names
                if not name.endswith("/") and (tmp_path / name).read_bytes()[:4] == b"\x7fELF"}
    library = bundled_library(wheel)
    assert sorted(binaries) == sorted(["tolvex" + sysconfig.get_config_var("EXT_SUFFIX"), library])
    assert binaries[library]["SONAME"] == [posixpath.basename(library)]
    assert link_problems(binaries) == []


# --- The installed wheel -----------------------------------------------------------------------

def test_quickstart_runs_from_the_installed_wheel(venv, tmp_path):
    run([str(venv), str(ROOT / "tools" / "quickstart_check.py")], cwd=tmp_path)


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc/self/maps")
def test_installed_module_loads_the_library_from_its_folder(venv, wheel, tmp_path):
    # Found through the module's run path: nothing else points at the venv.
    code = ("import os, sysconfig, tolvex\n"
            "here = os.path.dirname(tolvex.__file__)\n"
            "maps = {l.split()[-1] for l in open('/proc/self/maps') if '/libsolclient' in l}\n"
            "print(here == sysconfig.get_paths()['platlib'],"
            f" sorted(maps) == [os.path.join(here, {bundled_library(wheel)!r})])")
    assert run([str(venv), "-c", code], cwd=tmp_path).split() == ["True", "True"]


# A library of the usual name that other code loaded first (the vendor's own): its operations must
# neither stand in for the bundled copy's nor hide it. Loaded with RTLD_LOCAL it is never searched;
# loaded with RTLD_GLOBAL it is searched before the module's own libraries, and the bundled copy's
# version node keeps a namesake that versions its symbols out. One without versions would still win
# there (the loader lets an unversioned definition satisfy a versioned reference), so that case is
# not claimed.
NAMESAKE = """
#include "vendor/solClient.h"
solClient_returnCode_t solClient_msg_alloc(solClient_opaqueMsg_pt* msg_p) {
    *msg_p = nullptr;
    return SOLCLIENT_FAIL;
}
solClient_returnCode_t solClient_msg_free(solClient_opaqueMsg_pt* msg_p) {
    *msg_p = nullptr;
    return SOLCLIENT_OK;
}
"""


@pytest.mark.skipif(sys.platform != "linux", reason="ELF libraries and symbol versions")
@pytest.mark.parametrize("mode, versioned", [("RTLD_LOCAL", False), ("RTLD_GLOBAL", True)],
                         ids=["local", "global-versioned"])
def test_quickstart_runs_with_a_namesake_library_loaded_first(venv, tmp_path, mode, versioned):
    (tmp_path / "namesake.cpp").write_text(NAMESAKE)
    options = []
    if versioned:
        (tmp_path / "namesake.map").write_text("NAMESAKE_1 {\n  global: *;\n};\n")
        options = ["-Wl,--version-script=namesake.map"]
    run(["c++", "-shared", "-fPIC", f"-I{ROOT / 'src'}", "-Wl,-soname,libsolclient.so", *options,
         "-o", "libsolclient.so", "namesake.cpp"], cwd=tmp_path)
    run([str(venv), str(ROOT / "tools" / "quickstart_check.py"), "--load", str(tmp_path / "libsolclient.so"),
         "--mode", mode], cwd=tmp_path)


def test_type_checkers_find_the_installed_stubs(venv, tmp_path):
    platlib = run([str(venv), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"])
    installed = pathlib.Path(platlib.strip())
    assert (installed / "tolvex-stubs" / "__init__.pyi").read_text() == \
        (ROOT / "stubs" / "tolvex-stubs" / "__init__.pyi").read_text()
    program = tmp_path / "use.py"
    program.write_text("import tolvex\nreveal_type(tolvex.Tolvex().dest)\n")
    out = run([str(venv), "-m", "mypy", "--strict", "--no-incremental", str(program)], cwd=tmp_path)
    assert 'Revealed type is "tolvex.Destination"' in out


# --- The license ----------------------------------------------------------------------------------

LICENSE_FILES = ["LICENSE", "THIRD_PARTY_NOTICES"]


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", str(out), str(ROOT)])
    (found,) = out.glob("tolvex-*.tar.gz")
    return found


def archive_files(path):
    """{name: content} of a wheel, or of an sdist with its top folder left off."""
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as whl:
            return {name: whl.read(name) for name in whl.namelist() if not name.endswith("/")}
    with tarfile.open(path) as tar:
        return {m.name.split("/", 1)[1]: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


# Where each archive keeps its metadata, and the license files' folder beside it.
@pytest.mark.parametrize("archive, metadata, licenses", [
    ("wheel", r"tolvex-[^/]+\.dist-info/METADATA", "licenses"),
    ("sdist", "PKG-INFO", ""),
])
def test_license_and_third_party_notices_ship(archive, metadata, licenses, request):
    files = archive_files(request.getfixturevalue(archive))
    (found,) = [name for name in files if re.fullmatch(metadata, name)]
    fields = email.parser.BytesHeaderParser().parsebytes(files[found])
    assert fields["License-Expression"] == "Apache-2.0"
    assert fields.get_all("License-File") == LICENSE_FILES
    assert fields["License"] is None  # superseded by the expression
    for name in LICENSE_FILES:
        shipped = posixpath.join(posixpath.dirname(found), licenses, name)
        assert files.get(shipped) == (ROOT / name).read_bytes(), shipped


# --- The sdist and the build type ----------------------------------------------------------------

UNTRACKED = {"scratch/notes.txt", "src/draft.cpp"}


def checkout_copy(folder):
    """A repository of the checkout's tracked files as they are now, with untracked files beside
    them: a folder at the top and a file among the sources."""
    if not (ROOT / ".git").exists():
        pytest.skip("not a git checkout (an unpacked sdist): there are no tracked files to copy")
    for name in run(["git", "ls-files", "-z"], cwd=ROOT).split("\0"):
        if name and (ROOT / name).is_file():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, folder / name)
    run(["git", "init", "--quiet"], cwd=folder)
    run(["git", "add", "--all"], cwd=folder)
    for name in UNTRACKED:
        (folder / name).parent.mkdir(exist_ok=True)
        (folder / name).write_text("not for the sdist\n")
    return folder


def built_sdist(source, out, env=None):
    """The names in the sdist built from source (top folder left off) and the build's standard error."""
    done = completed([sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", str(out), str(source)],
                     env=env)
    (found,) = out.glob("tolvex-*.tar.gz")
    return set(archive_files(found)), done.stderr


def test_sdist_holds_the_tracked_files_only(tmp_path):
    copy = checkout_copy(tmp_path / "checkout")
    names, _ = built_sdist(copy, tmp_path / "dist")
    assert names - {"PKG-INFO"} == set(run(["git", "ls-files"], cwd=copy).splitlines())
    assert "PKG-INFO" in names


# git refuses a repository that another user owns unless configured to trust it; its test switch
# takes every repository for another's, and no configuration may trust it here.
ANOTHER_OWNER = {"GIT_TEST_ASSUME_DIFFERENT_OWNER": "1", "GIT_CONFIG_GLOBAL": os.devnull,
                 "GIT_CONFIG_NOSYSTEM": "1"}


@pytest.mark.parametrize("env, said", [
    ({"PATH": "/nonexistent"}, "No such file or directory: 'git'"),
    (ANOTHER_OWNER, "fatal: detected dubious ownership in repository"),
], ids=["no-git", "checkout-of-another-owner"])
def test_sdist_where_git_cannot_run_holds_what_gitignore_leaves_and_says_why(env, said, tmp_path):
    copy = checkout_copy(tmp_path / "checkout")
    tracked = set(run(["git", "ls-files"], cwd=copy).splitlines())
    names, stderr = built_sdist(copy, tmp_path / "dist", env)
    assert names - {"PKG-INFO"} == tracked | UNTRACKED
    warnings = [line for line in stderr.splitlines() if "warning" in line]
    assert len(warnings) == 1 and said in warnings[0], stderr


def test_unpacked_sdist_skips_the_checks_that_need_a_checkout(sdist, tmp_path):
    with tarfile.open(sdist) as tar:
        tar.extractall(tmp_path, filter="data")
    (top,) = tmp_path.iterdir()
    here = pathlib.Path(__file__).relative_to(ROOT)
    tests = [f"{here}::test_sdist_holds_the_tracked_files_only",
             f"{here}::test_sdist_where_git_cannot_run_holds_what_gitignore_leaves_and_says_why"]
    out = run([sys.executable, "-m", "pytest", "-c", "pyproject.toml", "-q", "-rs", *tests], cwd=top)
    assert re.search(r"^SKIPPED \[3\] \S+: not a git checkout \(an unpacked sdist\)", out, re.MULTILINE), out
    assert re.search(r"^3 skipped in ", out, re.MULTILINE), out


@pytest.mark.parametrize("generator, args, build_type", [
    ("Ninja", [], "Release"),                          # none given: the shipped build
    ("Ninja", ["-DCMAKE_BUILD_TYPE=Debug"], "Debug"),  # a choice stands
    ("Ninja Multi-Config", [], ""),                    # chosen at build time
])
def test_configure_builds_optimised_unless_asked_otherwise(generator, args, build_type, tmp_path):
    run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-G", generator, "-DTOLVEX_BUILD_TESTS=OFF",
         f"-DPython_EXECUTABLE={sys.executable}", *args])
    cached = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (tmp_path / "CMakeCache.txt").read_text(), re.MULTILINE)
    assert (cached[1] if cached else "") == build_type
