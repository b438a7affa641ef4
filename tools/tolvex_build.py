"""The build backend: scikit-build-core's, with a source distribution of the files git tracks.

scikit-build-core picks the sdist's files by walking the tree and leaving out what .gitignore names,
so a file that is neither tracked nor ignored (a scratch folder, say) would ship. In a git checkout
the sdist holds the tracked files instead; elsewhere (an unpacked sdist) the backend's own choice
stands. So it does in a checkout where git cannot run (no git on PATH, a checkout owned by another
user), with a one-line warning on standard error that says why. Every other hook is
scikit-build-core's, unchanged.
"""

import os
import pathlib
import re
import subprocess
import sys

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F403

# Characters that gitignore patterns give a meaning; escaped, a path matches only itself.
_PATTERN_CHARS = re.compile(r"([\\*?\[\]!#])")


def tracked_files():
    """The files git tracks; None, with a one-line warning saying why, when git cannot list them."""
    try:
        done = subprocess.run(["git", "ls-files", "-z"], capture_output=True)
    except OSError as error:  # no git to run
        reason = str(error)
    else:
        if done.returncode == 0:
            return [os.fsdecode(name) for name in done.stdout.split(b"\0") if name]
        # git's own first line, such as "fatal: detected dubious ownership in repository at ...".
        said = os.fsdecode(done.stderr).strip().splitlines()
        reason = said[0] if said else f"git ls-files exited with {done.returncode}"
    print(f"tolvex_build: warning: git cannot list the tracked files ({reason}); "
          "the sdist holds every file that .gitignore does not name", file=sys.stderr)
    return None


def build_sdist(sdist_directory, config_settings=None):
    names = tracked_files() if pathlib.Path(".git").exists() else None
    if names is None:
        return _backend.build_sdist(sdist_directory, config_settings)
    # Everything left out, then each tracked file taken back by its own anchored pattern.
    settings = {
        **(config_settings or {}),
        "sdist.inclusion-mode": "manual",
        "sdist.exclude": ["*"],
        "sdist.include": ["/" + _PATTERN_CHARS.sub(r"\\\1", name) for name in names],
    }
    return _backend.build_sdist(sdist_directory, settings)
