"""Finds and loads the C library, and declares its six functions."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path

_NAMES = {"linux": "libdrel.so.0", "darwin": "libdrel.0.dylib", "win32": "drel.dll"}


def _candidates() -> list[str]:
    explicit = os.environ.get("DREL_LIBRARY")
    if explicit:
        return [explicit]  # exactly this one: a test or a packager chose it
    name = _NAMES.get(sys.platform, "libdrel.so.0")
    out = []
    bundled = Path(__file__).with_name(name)
    if bundled.exists():
        out.append(str(bundled))  # the copy the wheel carries
    out.append(name)  # an installed library, by the loader's own search
    found = ctypes.util.find_library("drel")
    if found:
        out.append(found)
    return out


class _Context(ctypes.Structure):
    """The opaque capture handle."""


_Handle = ctypes.POINTER(_Context)


def open_library(path: str) -> ctypes.CDLL:
    """Loads the library at `path` and declares its six functions."""
    lib = ctypes.CDLL(path)  # CDLL: the GIL is released during every call
    i32 = ctypes.c_int32
    lib.drel_create.argtypes = [ctypes.c_void_p, ctypes.POINTER(i32), ctypes.POINTER(i32),
                                ctypes.POINTER(_Handle)]
    lib.drel_create.restype = i32
    lib.drel_start.argtypes = [_Handle]
    lib.drel_start.restype = i32
    lib.drel_read_f32.argtypes = [_Handle, ctypes.c_void_p, i32]
    lib.drel_read_f32.restype = i32
    lib.drel_stop.argtypes = [_Handle]
    lib.drel_stop.restype = None
    lib.drel_destroy.argtypes = [_Handle]
    lib.drel_destroy.restype = None
    lib.drel_last_error.argtypes = [_Handle]
    lib.drel_last_error.restype = ctypes.c_char_p
    return lib


def _load() -> ctypes.CDLL:
    errors = []
    for candidate in _candidates():
        try:
            return open_library(candidate)
        except OSError as e:
            errors.append(f"{candidate}: {e}")
    raise OSError("the drel library was not found (tried: " + "; ".join(errors or ["nothing"]) +
                  "); install libdrel or set DREL_LIBRARY to its path")


lib = _load()
Handle = _Handle
