"""The capture: create, start, read, stop and close, with NumPy arrays."""

from __future__ import annotations

import collections
import ctypes
import math
import numbers
import os
import threading
import time
import warnings
import weakref
from typing import Deque, Iterator, Optional, Union

import numpy as np

from ._errors import ERR_FAILED, OK, SamplesLostError, SamplesLostWarning, error_for
from ._library import Handle, lib

RING_SAMPLES = 32768  # drel.h's DREL_RING_SAMPLES (a test holds them equal): what the
# library buffers; reading this much never discards

_FORKED_CAPTURE = (
    "this capture belongs to the process that made it, not to this fork child; make "
    "captures in the process that uses them (multiprocessing: the 'spawn' or 'forkserver' "
    "start method)")
_FORKED_CREATE = (
    "no capture can be made in a process forked from one that captured (the audio "
    "server's client library refuses forked clients); start the process with "
    "multiprocessing's 'spawn' or 'forkserver' start method")

# The library wants creates serialised, and the text of a failed one read
# before the next create writes it.
_create_lock = threading.Lock()
_used = False  # this process has made (or tried to make) a capture
_forked_after_use = False  # ... and this is a fork child of it
_captures: "weakref.WeakSet[Capture]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # Only the forking thread came along: locks another thread held stay held
    # for ever, and the parent's captures are not this process's to use.
    global _create_lock, _forked_after_use
    _create_lock = threading.Lock()
    _forked_after_use = _forked_after_use or _used
    for capture in list(_captures):
        capture._lock = threading.Lock()
        capture._inherited = True


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _message(handle: Optional[Handle]) -> str:
    text = lib.drel_last_error(handle)
    return text.decode("utf-8", "replace") if text else ""


def _no_array() -> None:
    return None


class Capture:
    """A capture of the system's whole audio output, as mono float32 samples.

    Creating one builds the capture, stopped. Used as a context manager it
    is started on entry and stopped and closed on exit, also on an exception.
    Closing happens at most once, and also when the object is collected.

    Any thread may use a capture; its calls are serialised (``close()``
    waits for a read under way). The GIL is released while the library runs.

    A capture belongs to the process that made it: in a fork child it
    raises :class:`drel.FailedError` on use, and no new one can be made
    there (use multiprocessing's 'spawn' or 'forkserver' start method).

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
        global _used
        self._handle: Optional[Handle] = None
        self._lock = threading.Lock()
        self._inherited = False
        rate = ctypes.c_int32(0)
        channels = ctypes.c_int32(0)
        handle = Handle()
        with _create_lock:
            if _forked_after_use:
                raise error_for(ERR_FAILED, _FORKED_CREATE)
            _used = True
            code = lib.drel_create(None, ctypes.byref(rate), ctypes.byref(channels),
                                   ctypes.byref(handle))
            message = _message(None) if code != OK else ""
        if code != OK:
            raise error_for(code, message)
        self._handle = handle
        self._samplerate = int(rate.value)
        self._channels = int(channels.value)
        self._started = False
        self._lost_samples = 0
        self._loss_events = 0
        # The last array read into, weakly: NumPy refuses to resize an array
        # that has weak references, so its address stays valid while cached.
        self._out_ref = _no_array
        self._out_address = 0
        _captures.add(self)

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

    @property
    def lost_samples(self) -> int:
        """Samples :meth:`frames` found lost to a stalled reader (filled with silence or
        raised), in all."""
        return self._lost_samples

    @property
    def loss_events(self) -> int:
        """How many times :meth:`frames` found samples lost to a stalled reader."""
        return self._loss_events

    # --- life cycle ------------------------------------------------------------

    def _live(self) -> Handle:
        if self._handle is None:
            raise ValueError("the capture is closed")
        if self._inherited:
            raise error_for(ERR_FAILED, _FORKED_CAPTURE)
        return self._handle

    def start(self) -> None:
        """Starts delivering samples. Starting a started capture does nothing."""
        with self._lock:
            handle = self._live()
            code = lib.drel_start(handle)
            if code != OK:
                raise error_for(code, _message(handle))
            self._started = True

    def stop(self) -> None:
        """Stops delivery; samples already buffered stay readable."""
        with self._lock:
            if self._handle is not None and not self._inherited:
                lib.drel_stop(self._handle)
            self._started = False

    def close(self) -> None:
        """Stops and releases the capture. Safe to call more than once, from any thread."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                lib.drel_destroy(handle)  # in a fork child: frees this process's copy only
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
        n = self.read_into(out)
        return out[:n].copy() if 2 * n < out.size else out[:n]  # never pins a mostly empty buffer

    def read_into(self, out: np.ndarray) -> int:
        """Reads the newest samples into `out`, without allocating.

        Parameters
        ----------
        out : numpy.ndarray
            A writable, C-contiguous, 1-D float32 array; up to ``out.size``
            samples are written from its start. While the capture keeps it
            as its last array, NumPy refuses to resize it in place.

        Returns
        -------
        int
            How many samples were written.
        """
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
        if out.dtype != np.float32:
            raise TypeError(f"out must hold float32, not {out.dtype}")
        if out.ndim != 1:
            raise ValueError(f"out must be 1-D, not {out.ndim}-D")
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out must be C-contiguous and writable")
        if out.size == 0:
            raise ValueError("out must have room for at least one sample")
        with self._lock:
            handle = self._live()
            if self._out_ref() is not out:  # a host that reuses one array pays for this once
                self._out_ref, self._out_address = weakref.ref(out), out.ctypes.data
            n = lib.drel_read_f32(handle, self._out_address, min(out.size, 0x7FFFFFFF))
        if n < 0:
            raise error_for(n, "")
        return n

    def frames(
        self,
        frame_ms: float = 10.0,
        *,
        frame_samples: Optional[int] = None,
        timeout: Optional[float] = None,
        on_loss: str = "silence",
    ) -> Iterator[np.ndarray]:
        """Fixed-size frames of the capture's time line.

        Starts the capture if it is not started. Polls the library every half
        frame with room for everything it buffers, queues the surplus and
        hands out exact frames: the loop an echo-cancelling host needs.

        The library keeps the time line: while the capture is started its
        samples advance at the rate on the monotonic clock, with silence
        wherever the platform sent nothing (playback paused, a device
        suspended or switched, the audio server restarting), some tens of
        milliseconds late and at times in a burst. The frames hand on exactly
        what the library delivers, and never end while the capture works.

        The one loss the library cannot show is the reader's own: a consumer
        that stalls longer than the library buffers (:data:`RING_SAMPLES`,
        about 0.68 s at 48 kHz) finds the ring full: it holds the samples
        that followed the previous read, and what came after them until
        this read is gone. The clock says how many (the time since the
        previous read at the rate, less what the read returned); each such
        loss issues a :class:`drel.SamplesLostWarning` and adds to
        :attr:`lost_samples` and :attr:`loss_events`.

        Parameters
        ----------
        frame_ms : float
            Frame length in milliseconds (10 ms is what echo cancellers use).
        frame_samples : int, optional
            Frame length in samples; overrides `frame_ms`.
        timeout : float or None
            None (the default) waits as long as it takes. On Linux and
            Windows a started capture always delivers, silence included; on
            macOS it delivers nothing while the output device runs at a
            rate it cannot follow or while the capture is rebuilt. Seconds
            without a single sample after which :class:`TimeoutError` is
            raised, with the library's text for the capture
            (``drel_last_error``) when it has one: how a host notices a
            capture that stays silent. Ctrl-C interrupts the wait.
        on_loss : "silence" or "raise"
            "silence" (the default) keeps the time line: silence of the lost
            length takes the place of lost samples, after those the read
            returned. "raise" raises :class:`drel.SamplesLostError` instead.

        Yields
        ------
        numpy.ndarray
            float32, 1-D, exactly one frame; a fresh array each time.
        """
        if frame_samples is not None:
            n = frame_samples
            if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
                raise TypeError("frame_samples must be an int")
        else:
            if not isinstance(frame_ms, numbers.Real) or not math.isfinite(frame_ms):
                raise ValueError(f"frame_ms must be a finite number, not {frame_ms!r}")
            n = round(self._samplerate * frame_ms / 1000)
        if n <= 0:
            raise ValueError("a frame must hold at least one sample")
        if timeout is not None and not timeout > 0:  # NaN included
            raise ValueError(f"timeout must be positive or None, not {timeout!r}")
        if on_loss not in ("silence", "raise"):
            raise ValueError(f"on_loss must be 'silence' or 'raise', not {on_loss!r}")
        self._live()
        return self._frames(int(n), timeout, on_loss == "raise")

    def _frames(self, n: int, timeout: Optional[float], raise_on_loss: bool) -> Iterator[np.ndarray]:
        if not self._started:
            self.start()
        rate = self._samplerate
        pause = n / rate / 2
        chunk = np.empty(RING_SAMPLES, dtype=np.float32)  # a full ring is recognisable
        # What is read but not yet handed out: arrays, and counts of silence.
        queue: Deque[Union[np.ndarray, int]] = collections.deque()
        held = 0
        # When a read last returned samples: the losses are sized from there,
        # since empty reads say nothing of what the library held back (it
        # hands a server's backlog over only once the burst is over).
        last_got: Optional[float] = None
        last_data = time.monotonic()
        while True:
            while held < n:
                got = self.read_into(chunk)
                now = time.monotonic()
                if got:
                    previous, last_got = last_got, now
                    queue.append(chunk[:got].copy())
                    held += got
                    last_data = now
                    if got >= RING_SAMPLES and previous is not None:
                        # A full ring: the reader fell behind. The ring kept
                        # the samples that followed the previous read and
                        # dropped what came after them, up to now, so the
                        # silence for them goes after this chunk. (After the
                        # process itself was held up, Linux may hand on the
                        # newest ring of a server backlog instead; no read
                        # tells the two apart, and this is the common case.)
                        # The library cannot say how many it dropped; the
                        # clock can. When the clock says none, the library
                        # itself handed over a whole ring at once (owed
                        # silence in a burst): nothing was lost, so nothing
                        # is filled or reported.
                        lost = round((now - previous) * rate) - got
                        if lost > 0:
                            self._lost(lost, f"the reader fell a whole ring ({RING_SAMPLES} "
                                       f"samples) behind: {lost} samples "
                                       f"({1000 * lost / rate:.0f} ms) by the clock were lost "
                                       "after these", raise_on_loss)
                            queue.append(lost)
                            held += lost
                    continue
                if timeout is not None and now - last_data > timeout:
                    why = self._last_error()
                    raise TimeoutError(f"no sample for {timeout} s" + (f": {why}" if why else ""))
                time.sleep(pause)
            yield _take(queue, n)
            held -= n

    def _last_error(self) -> str:
        with self._lock:
            return _message(self._live())

    def _lost(self, samples: int, what: str, raise_on_loss: bool) -> None:
        self._lost_samples += samples
        self._loss_events += 1
        if raise_on_loss:
            raise SamplesLostError(samples, what)
        warnings.warn(SamplesLostWarning(f"drel: {what}; silence takes their place"), stacklevel=3)

    def record(self, seconds: float) -> np.ndarray:
        """Records for `seconds` and returns every sample of it (the time
        line of :meth:`frames`: silence where samples were lost).

        Returns
        -------
        numpy.ndarray
            float32, 1-D, ``round(seconds * samplerate)`` samples.
        """
        if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real) or \
                not math.isfinite(seconds) or seconds <= 0:
            raise ValueError(f"seconds must be a positive finite number, not {seconds!r}")
        total = round(seconds * self._samplerate)
        if total < 1:
            raise ValueError(f"{seconds} s is shorter than one sample at {self._samplerate} Hz")
        try:
            out = np.empty(total, dtype=np.float32)
        except (MemoryError, ValueError):
            raise MemoryError(f"{seconds} s of samples ({4 * total} bytes) do not fit in memory") \
                from None
        frame = max(1, self._samplerate // 100)
        done = 0
        for f in self.frames(frame_samples=min(frame, total)):
            take = min(f.size, total - done)
            out[done : done + take] = f[:take]
            done += take
            if done == total:
                return out
        return out[:done]  # pragma: no cover (frames() never ends)


def _take(queue: "Deque[Union[np.ndarray, int]]", n: int) -> np.ndarray:
    """The next `n` samples of the queue, which holds at least that many."""
    frame = np.zeros(n, dtype=np.float32)
    at = 0
    while at < n:
        head = queue[0]
        if isinstance(head, int):  # silence: the frame is zeros already
            use = min(head, n - at)
            if use == head:
                queue.popleft()
            else:
                queue[0] = head - use
        else:
            use = min(head.size, n - at)
            frame[at : at + use] = head[:use]
            if use == head.size:
                queue.popleft()
            else:
                queue[0] = head[use:]
        at += use
    return frame
