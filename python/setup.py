"""Builds the C library with CMake and bundles it in the package.

The C library's sources are this repository's (one level up) or, in an
sdist, the copy it carries in csrc/. The wheel holds ctypes code and that one
shared library: it is tagged py3-none-<platform>, for every Python 3 of the
platform. With DREL_NO_BUNDLE set, nothing is built and the package uses an
installed libdrel.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools < 70.1
    from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
CSRC = HERE / "csrc"
C_SOURCES = ["CMakeLists.txt", "cmake", "include", "src"]
LIBRARY = {"linux": "libdrel.so.0", "darwin": "libdrel.0.dylib", "win32": "drel.dll"}.get(
    sys.platform, "libdrel.so.0")


def _is_source(folder: Path) -> bool:
    return (folder / "src" / "setup" / "create.cpp").is_file()


def c_source() -> "Path | None":
    """The C library's CMake project, or None (then an installed libdrel is used)."""
    if os.environ.get("DREL_NO_BUNDLE"):
        return None
    return next((d for d in (HERE.parent, CSRC) if _is_source(d)), None)


# Every library file the package may carry (package data in pyproject.toml).
BUNDLED_LIBRARIES = ("libdrel.so.0", "libdrel.0.dylib", "drel.dll", "libdrel_align.so.0",
                     "libdrel_align.0.dylib", "drel_align.dll")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        prebuilt = os.environ.get("DREL_PREBUILT_LIBRARY")
        if prebuilt:
            # A library built elsewhere, e.g. drel.dll cross-compiled with
            # mingw-w64 for a wheel built with --plat-name win_amd64. It is the
            # only library the package carries: none that an earlier build
            # left in the source folder (an editable install's) comes along.
            folder = Path(self.build_lib) / "drel"
            for name in BUNDLED_LIBRARIES:
                (folder / name).unlink(missing_ok=True)
            shutil.copy2(prebuilt, folder / Path(prebuilt).name)
            return
        source = c_source()
        if source is None:
            return
        build = HERE / "build" / "cmake"
        # A user's install: no warnings as errors, no tests, no tools.
        subprocess.check_call(
            ["cmake", "-S", str(source), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DDREL_BUILD_TESTS=OFF", "-DDREL_BUILD_BENCH=OFF", "-DDREL_BUILD_TOOLS=OFF",
             "-DDREL_WARNINGS_AS_ERRORS=OFF"],
            stdout=subprocess.DEVNULL)
        subprocess.check_call(
            ["cmake", "--build", str(build), "--config", "Release", "--target", "drel", "-j",
             str(os.cpu_count() or 2)],
            stdout=subprocess.DEVNULL)
        built = next(build.rglob(LIBRARY), None)
        if built is None:
            raise RuntimeError(f"the CMake build made no {LIBRARY}")
        # An editable install imports the package from its source folder.
        folder = HERE / "drel" if getattr(self, "editable_mode", False) else \
            Path(self.build_lib) / "drel"
        shutil.copy2(built.resolve(), folder / LIBRARY)
        self._bundle_aligner(build, folder)

    def _bundle_aligner(self, build, folder):
        # drel_align is built where its dependencies are installed; without
        # it the package works and drel.Aligner says what is missing.
        if subprocess.call(["cmake", "--build", str(build), "--target", "drel_align", "-j",
                            str(os.cpu_count() or 2)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            return
        names = {"linux": "libdrel_align.so.0", "darwin": "libdrel_align.0.dylib",
                 "win32": "drel_align.dll"}
        name = names.get(sys.platform, "libdrel_align.so.0")
        built = next(build.rglob(name), None)
        if built is not None:
            shutil.copy2(built.resolve(), folder / name)


class SdistWithSources(sdist):
    """The sdist carries the C library's sources (csrc/), so that it builds."""

    def run(self):
        if _is_source(HERE.parent):
            shutil.rmtree(CSRC, ignore_errors=True)
            CSRC.mkdir()
            for item in C_SOURCES:
                src = HERE.parent / item
                if src.is_dir():
                    # The macOS check's stand-in SDK serves CI only.
                    shutil.copytree(src, CSRC / item,
                                    ignore=shutil.ignore_patterns("check", "__pycache__"))
                else:
                    shutil.copy2(src, CSRC / item)
        super().run()


class PlatformWheel(bdist_wheel):
    """ctypes code and a native library: any Python 3, this platform."""

    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = c_source() is None

    def get_tag(self):
        python, abi, platform = super().get_tag()
        return (python, abi, platform) if self.root_is_pure else ("py3", "none", platform)


setup(cmdclass={"build_py": BuildWithLibrary, "sdist": SdistWithSources,
                "bdist_wheel": PlatformWheel})
