"""The capture: create, start, read, stop and close, with NumPy arrays."""

from __future__ import annotations

import ctypes
import threading
import time
from typing import Iterator, Optional

import numpy as np

from ._errors import OK, error_for
from ._library import Handle, lib

RING_SAMPLES = 32768  # what the library buffers; reading this much never discards


def _message(handle: Optional[Handle]) -> str:
    text = lib.drel_last_error(handle)
    return text.decode("utf-8", "replace") if text else ""


class Capture:
    """A capture of the system's whole audio output, as mono float32 samples.

    Creating one builds the capture, stopped. Used as a context manager it
    is started on entry and stopped and closed on exit, also on an exception.
    Closing happens at most once, and also when the object is collected.

    One thread at a time may read from a capture; different captures may be
    used from different threads. The GIL is released while the library runs.

    Raises
    ------
    drel.DrelError
        A subclass for the library's result code, with its ``code`` and
        ``message``: for example ``drel.FailedError`` when no audio server
        answers, ``drel.IllegalOperationError`` when the system refuses.

    Examples
    --------
    >>> import drel
    >>> with drel.Capture() as capture:
    ...     samples = capture.record(5.0)  # five seconds, float32
    """

    def __init__(self) -> None:
        self._handle: Optional[Handle] = None
        self._lock = threading.Lock()
        rate = ctypes.c_int32(0)
        channels = ctypes.c_int32(0)
        handle = Handle()
        code = lib.drel_create(None, ctypes.byref(rate), ctypes.byref(channels), ctypes.byref(handle))
        if code != OK:
            raise error_for(code, _message(None))
        self._handle = handle
        self._samplerate = int(rate.value)
        self._channels = int(channels.value)
        self._started = False
        self._out: Optional[np.ndarray] = None  # the last array read into, and its address
        self._out_address = 0

    # --- properties ------------------------------------------------------------

    @property
    def samplerate(self) -> int:
        """The rate of the samples, in Hz (fixed for the capture's life)."""
        return self._samplerate

    @property
    def channels(self) -> int:
        """Always 1: the samples are mono."""
        return self._channels

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._handle is None

    @property
    def started(self) -> bool:
        """True between :meth:`start` and :meth:`stop`."""
        return self._started

    # --- life cycle ------------------------------------------------------------

    def _live(self) -> Handle:
        if self._handle is None:
            raise ValueError("the capture is closed")
        return self._handle

    def start(self) -> None:
        """Starts delivering samples. Starting a started capture does nothing."""
        handle = self._live()
        code = lib.drel_start(handle)
        if code != OK:
            raise error_for(code, _message(handle))
        self._started = True

    def stop(self) -> None:
        """Stops delivery; samples already buffered stay readable."""
        if self._handle is not None:
            lib.drel_stop(self._handle)
        self._started = False

    def close(self) -> None:
        """Stops and releases the capture. Safe to call more than once."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            lib.drel_destroy(handle)
        self._started = False

    def __enter__(self) -> "Capture":
        self.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "started" if self._started else "stopped"
        return f"<drel.Capture {self._samplerate} Hz mono, {state}>"

    # --- reading ---------------------------------------------------------------

    def read(self, max_samples: int) -> np.ndarray:
        """The newest samples, at most `max_samples`, oldest first.

        Everything older than what is returned is discarded in the same call,
        so a reader that must not lose samples asks for more than can arrive
        between two reads (or uses :meth:`frames`).

        Parameters
        ----------
        max_samples : int
            The most samples to return; positive.

        Returns
        -------
        numpy.ndarray
            float32, 1-D, of the length read (0 when nothing new arrived).
        """
        if isinstance(max_samples, bool) or not isinstance(max_samples, (int, np.integer)):
            raise TypeError(f"max_samples must be an int, not {type(max_samples).__name__}")
        if not 0 < max_samples <= 0x7FFFFFFF:
            raise ValueError(f"max_samples must be positive and fit 32 bits, not {max_samples}")
        out = np.empty(min(int(max_samples), RING_SAMPLES), dtype=np.float32)
        return out[: self.read_into(out)]

    def read_into(self, out: np.ndarray) -> int:
        """Reads the newest samples into `out`, without allocating.

        Parameters
        ----------
        out : numpy.ndarray
            A writable, C-contiguous float32 array; up to ``out.size``
            samples are written from its start.

        Returns
        -------
        int
            How many samples were written.
        """
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
        if out.dtype != np.float32:
            raise TypeError(f"out must hold float32, not {out.dtype}")
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out must be C-contiguous and writable")
        if out.size == 0:
            raise ValueError("out must have room for at least one sample")
        if out is not self._out:  # a host that reuses one array pays for this once
            self._out, self._out_address = out, out.ctypes.data
        n = lib.drel_read_f32(self._live(), self._out_address, min(out.size, 0x7FFFFFFF))
        if n < 0:
            raise error_for(n, "")
        return n

    def frames(
        self,
        frame_ms: float = 10.0,
        *,
        frame_samples: Optional[int] = None,
        timeout: Optional[float] = 2.0,
    ) -> Iterator[np.ndarray]:
        """Fixed-size frames, none lost or repeated while the consumer keeps up.

        Starts the capture if it is not started. Polls the library every half
        frame with room for everything it buffers, queues the surplus and
        hands out exact frames: the loop an echo-cancelling host needs.

        Parameters
        ----------
        frame_ms : float
            Frame length in milliseconds (10 ms is what echo cancellers use).
        frame_samples : int, optional
            Frame length in samples; overrides `frame_ms`.
        timeout : float or None
            Seconds without any sample after which :class:`TimeoutError` is
            raised; None waits for ever. Ctrl-C interrupts the wait.

        Yields
        ------
        numpy.ndarray
            float32, 1-D, exactly one frame; a fresh array each time.
        """
        n = frame_samples if frame_samples is not None else round(self._samplerate * frame_ms / 1000)
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
            raise TypeError("frame_samples must be an int")
        if n <= 0:
            raise ValueError("a frame must hold at least one sample")
        if timeout is not None and timeout <= 0:
            raise ValueError("timeout must be positive or None")
        if not self._started:
            self.start()
        pause = n / self._samplerate / 2
        chunk = np.empty(RING_SAMPLES, dtype=np.float32)
        queue = np.empty(max(2 * RING_SAMPLES, 2 * n), dtype=np.float32)
        held = 0
        last_data = time.monotonic()
        while True:
            while held < n:
                got = self.read_into(chunk)
                if got:
                    if held + got > queue.size:
                        queue = np.concatenate([queue[:held], np.empty(held + got, np.float32)])
                    queue[held : held + got] = chunk[:got]
                    held += got
                    last_data = time.monotonic()
                    continue
                if timeout is not None and time.monotonic() - last_data > timeout:
                    raise TimeoutError(f"no sample for {timeout} s")
                time.sleep(pause)
            frame = queue[:n].copy()
            queue[: held - n] = queue[n:held]
            held -= n
            yield frame

    def record(self, seconds: float) -> np.ndarray:
        """Records for `seconds` and returns every sample of it.

        Returns
        -------
        numpy.ndarray
            float32, 1-D, ``round(seconds * samplerate)`` samples.
        """
        if seconds <= 0:
            raise ValueError("seconds must be positive")
        total = round(seconds * self._samplerate)
        frame = max(1, self._samplerate // 100)
        out = np.empty(total, dtype=np.float32)
        done = 0
        for f in self.frames(frame_samples=min(frame, total)):
            take = min(f.size, total - done)
            out[done : done + take] = f[:take]
            done += take
            if done == total:
                return out
        return out[:done]  # pragma: no cover (frames() never ends)
