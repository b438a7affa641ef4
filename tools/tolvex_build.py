"""The build backend: scikit-build-core's, with a source distribution of the files git tracks.

scikit-build-core picks the sdist's files by walking the tree and leaving out what .gitignore names,
so a file that is neither tracked nor ignored (a scratch folder, say) would ship. In a git checkout
the sdist holds the tracked files instead; elsewhere (an unpacked sdist) the backend's own choice
stands. Every other hook is scikit-build-core's, unchanged.
"""

import os
import pathlib
import re
import subprocess

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F403

# Characters that gitignore patterns give a meaning; escaped, a path matches only itself.
_PATTERN_CHARS = re.compile(r"([\\*?\[\]!#])")


def tracked_files():
    listed = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True).stdout
    return [os.fsdecode(name) for name in listed.split(b"\0") if name]


def build_sdist(sdist_directory, config_settings=None):
    if not pathlib.Path(".git").exists():
        return _backend.build_sdist(sdist_directory, config_settings)
    # Everything left out, then each tracked file taken back by its own anchored pattern.
    settings = {
        **(config_settings or {}),
        "sdist.inclusion-mode": "manual",
        "sdist.exclude": ["*"],
        "sdist.include": ["/" + _PATTERN_CHARS.sub(r"\\\1", name) for name in tracked_files()],
    }
    return _backend.build_sdist(sdist_directory, settings)
