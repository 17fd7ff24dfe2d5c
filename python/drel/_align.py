"""The aligner: the reference aligned with the microphone, with NumPy arrays.

A thin layer over the C library drel_align (libdrel_align), loaded the first
time an Aligner is made, so that ``import drel`` works without it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Optional

import numpy as np

from ._errors import OK, error_for

_NAMES = {"linux": "libdrel_align.so.0", "darwin": "libdrel_align.0.dylib",
          "win32": "drel_align.dll"}


class _Aligner(ctypes.Structure):
    """The opaque aligner handle."""


_Handle = ctypes.POINTER(_Aligner)


class _Status(ctypes.Structure):
    _fields_ = [("delay_ms", ctypes.c_double), ("drift_ppm", ctypes.c_double),
                ("confidence", ctypes.c_double), ("locked", ctypes.c_int32)]


_lib: Optional[ctypes.CDLL] = None


def _library() -> ctypes.CDLL:
    global _lib
    if _lib is not None:
        return _lib
    explicit = os.environ.get("DREL_ALIGN_LIBRARY")
    name = _NAMES.get(sys.platform, "libdrel_align.so.0")
    candidates = [explicit] if explicit else []
    if not explicit:
        bundled = Path(__file__).with_name(name)
        if bundled.exists():
            candidates.append(str(bundled))  # the copy the wheel carries
        candidates.append(name)
        found = ctypes.util.find_library("drel_align")
        if found:
            candidates.append(found)
    errors = []
    for candidate in candidates:
        try:
            lib = ctypes.CDLL(candidate)  # CDLL: the GIL is released during every call
        except OSError as e:
            errors.append(f"{candidate}: {e}")
            continue
        i32, f32p = ctypes.c_int32, ctypes.c_void_p
        lib.drel_align_create.argtypes = [i32, i32, ctypes.POINTER(_Handle)]
        lib.drel_align_create.restype = i32
        lib.drel_align_destroy.argtypes = [_Handle]
        lib.drel_align_destroy.restype = None
        lib.drel_align_frame_length.argtypes = [_Handle]
        lib.drel_align_frame_length.restype = i32
        lib.drel_align_push_reference.argtypes = [_Handle, f32p, i32]
        lib.drel_align_push_reference.restype = i32
        lib.drel_align_process.argtypes = [_Handle, f32p, f32p]
        lib.drel_align_process.restype = i32
        lib.drel_align_get_status.argtypes = [_Handle, ctypes.POINTER(_Status)]
        lib.drel_align_get_status.restype = i32
        _lib = lib
        return lib
    raise OSError("the drel_align library was not found (tried: " +
                  "; ".join(errors or ["nothing"]) +
                  "); install libdrel_align or set DREL_ALIGN_LIBRARY to its path")


def _mono_f32(samples, what: str) -> np.ndarray:
    a = np.ascontiguousarray(samples, dtype=np.float32)
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional (mono), not of shape {a.shape}")
    return a


class Aligner:
    """Hands an echo canceller a reference aligned with the microphone.

    Feed the reference as :class:`drel.Capture` delivers it with
    :meth:`push_reference`, and the microphone one frame (10 ms) at a time
    with :meth:`process`, which returns the reference frame aligned to that
    microphone frame: the delay removed, the clock drift compensated. Until
    the delay is known (:attr:`locked`) the aligned frames are silence.

    One thread at a time may use an aligner. Closing happens at most once,
    also when the object is collected or a ``with`` block ends.

    Parameters
    ----------
    samplerate : int
        The rate of both signals, 8000 to 192000 Hz.
    max_delay_ms : int
        The largest delay searched, up to 5000 ms; 0 for the default (1000).

    Examples
    --------
    >>> with drel.Capture() as capture, drel.Aligner(capture.samplerate) as aligner:
    ...     for mic in microphone_frames(aligner.frame_length):
    ...         aligner.push_reference(capture.read())
    ...         reference = aligner.process(mic)
    ...         cancel(mic, reference)
    """

    def __init__(self, samplerate: int, max_delay_ms: int = 0) -> None:
        self._handle: Optional[_Handle] = None
        lib = _library()
        handle = _Handle()
        code = lib.drel_align_create(int(samplerate), int(max_delay_ms), ctypes.byref(handle))
        if code != OK:
            raise error_for(code, f"drel_align_create({samplerate}, {max_delay_ms}) refused")
        self._lib = lib
        self._handle = handle
        self._samplerate = int(samplerate)
        self._frame = int(lib.drel_align_frame_length(handle))

    @property
    def samplerate(self) -> int:
        """The rate of both signals, in Hz."""
        return self._samplerate

    @property
    def frame_length(self) -> int:
        """Samples per microphone frame: 10 ms at the rate."""
        return self._frame

    def _live(self) -> _Handle:
        if self._handle is None:
            raise ValueError("the aligner is closed")
        return self._handle

    def push_reference(self, samples) -> None:
        """Appends reference samples (mono, any length, converted to float32)."""
        a = _mono_f32(samples, "the reference")
        code = self._lib.drel_align_push_reference(self._live(), a.ctypes.data, a.size)
        if code != OK:
            raise error_for(code, "drel_align_push_reference refused")

    def process(self, mic, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Takes one microphone frame; returns the reference aligned to it.

        ``mic`` holds exactly :attr:`frame_length` samples. The result is a new
        float32 array, or ``out`` (a contiguous float32 array of that length)
        filled in place.
        """
        m = _mono_f32(mic, "the microphone frame")
        if m.size != self._frame:
            raise ValueError(f"a microphone frame is {self._frame} samples, not {m.size}")
        if out is None:
            out = np.empty(self._frame, dtype=np.float32)
        elif (out.dtype != np.float32 or out.shape != (self._frame,) or
              not out.flags["C_CONTIGUOUS"] or not out.flags["WRITEABLE"]):
            raise ValueError(f"out must be a writable contiguous float32 array of {self._frame}")
        code = self._lib.drel_align_process(self._live(), m.ctypes.data, out.ctypes.data)
        if code != OK:
            raise error_for(code, "drel_align_process refused")
        return out

    def _status(self) -> _Status:
        st = _Status()
        self._lib.drel_align_get_status(self._live(), ctypes.byref(st))
        return st

    @property
    def delay_ms(self) -> float:
        """The echo's delay behind the reference, in milliseconds (0 until locked)."""
        return float(self._status().delay_ms)

    @property
    def drift_ppm(self) -> float:
        """How much faster the reference's clock runs than the microphone's, in ppm."""
        return float(self._status().drift_ppm)

    @property
    def confidence(self) -> float:
        """0 to 1: how clearly the last estimate stood out."""
        return float(self._status().confidence)

    @property
    def locked(self) -> bool:
        """True once the delay is known."""
        return bool(self._status().locked)

    def close(self) -> None:
        """Releases the aligner; later calls raise ValueError."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.drel_align_destroy(handle)

    def __enter__(self) -> "Aligner":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass
