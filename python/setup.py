"""Builds the C library with CMake and bundles it in the package.

The wheel carries the shared library built from this repository (one level
up). Built from anywhere else (an sdist without the C sources), the package
is pure Python and uses an installed libdrel instead.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent  # the C library's CMake project


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if not (SOURCE / "CMakeLists.txt").is_file() or os.environ.get("DREL_NO_BUNDLE"):
            return
        build = HERE / "build" / "cmake"
        subprocess.check_call(
            ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DDREL_BUILD_TESTS=OFF", "-DDREL_BUILD_BENCH=OFF"],
            stdout=subprocess.DEVNULL)
        subprocess.check_call(
            ["cmake", "--build", str(build), "--target", "drel", "-j", str(os.cpu_count() or 2)],
            stdout=subprocess.DEVNULL)
        names = {"linux": "libdrel.so.0", "darwin": "libdrel.0.dylib", "win32": "drel.dll"}
        name = names.get(sys.platform, "libdrel.so.0")
        built = next(build.rglob(name), None)
        if built is None:
            raise RuntimeError(f"the CMake build made no {name}")
        target = Path(self.build_lib) / "drel" / name
        shutil.copy2(built.resolve(), target)


class BinaryDistribution(Distribution):
    """The wheel holds a native library: tag it for this platform."""

    def has_ext_modules(self):
        return (SOURCE / "CMakeLists.txt").is_file() and not os.environ.get("DREL_NO_BUNDLE")


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=BinaryDistribution)
