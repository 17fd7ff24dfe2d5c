"""setuptools' build backend, asking for CMake when the system has none.

Building the wheel runs CMake 3.22 or newer. One installed on the system is
used; without one, the build environment gets CMake from the package index
(the `cmake` package), as pip does for any build requirement.
"""

import re
import shutil
import subprocess

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 (the backend's other hooks)

_MINIMUM = (3, 22)


def _cmake_needed() -> list:
    cmake = shutil.which("cmake")
    if cmake:
        try:
            out = subprocess.run([cmake, "--version"], capture_output=True, text=True,
                                 check=True).stdout
            found = re.search(r"(\d+)\.(\d+)", out)
            if found and tuple(map(int, found.groups())) >= _MINIMUM:
                return []
        except (OSError, subprocess.CalledProcessError):
            pass
    return ["cmake>=%d.%d" % _MINIMUM]


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _cmake_needed()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _cmake_needed()
