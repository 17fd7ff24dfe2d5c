"""The Python package against a real (private) PulseAudio server."""

from __future__ import annotations

import gc
import subprocess
import sys
import time
import tracemalloc
import warnings
import wave

import numpy as np
import pytest

import drel
from drel._errors import error_for

from conftest import RATE, ROOT


def collect(frames, seconds: float) -> np.ndarray:
    out = []
    for frame in frames:
        out.append(frame)
        if len(out) * frame.size >= seconds * RATE:
            return np.concatenate(out)


def test_played_signal_arrives_bit_exact_through_frames(server):
    signal = np.random.default_rng(7).uniform(-0.3, 0.3, RATE * 3 // 2).astype(np.float32)
    with drel.Capture() as capture:
        assert (capture.samplerate, capture.channels) == (RATE, 1)
        frames = capture.frames(frame_ms=10)
        collect(frames, 0.2)
        player = server.play(signal)
        got = collect(frames, 2.5)
        player.wait(10)
        assert capture.loss_events == 0
    assert all(f.dtype == np.float32 for f in [got])
    # Where the signal starts in the capture: the correlation peak.
    size = 1 << int(np.ceil(np.log2(got.size + signal.size)))
    corr = np.fft.irfft(np.fft.rfft(got, size) * np.conj(np.fft.rfft(signal, size)), size)
    lag = int(np.argmax(corr[: got.size]))
    settled = slice(RATE // 20, signal.size)  # a new playback stream may start late
    assert lag + signal.size <= got.size, "the signal did not arrive whole"
    np.testing.assert_array_equal(got[lag:][settled], signal[settled])


def test_frames_lose_and_repeat_nothing(server):
    period = 1 << 23
    counting = (np.arange(1, 3 * RATE + 1) / period).astype(np.float32)
    with drel.Capture() as capture:
        frames = capture.frames(frame_samples=480)
        collect(frames, 0.2)
        player = server.play(counting)
        got = collect(frames, 4.0)
        player.wait(10)
        assert capture.loss_events == 0
    k = np.round(got.astype(np.float64) * period).astype(np.int64)
    nonzero = np.flatnonzero(k)
    assert nonzero.size > 0.9 * counting.size, "the counting signal did not arrive"
    # Between its first and last sample the count never skips or repeats
    # (the first 50 ms of a new playback stream may reach the sink late).
    run = k[nonzero[0]:nonzero[-1] + 1]
    steps = np.diff(run)
    assert np.all(steps == 1), f"{np.count_nonzero(steps != 1)} breaks in the count"


def test_no_server_raises_failed_error(monkeypatch, tmp_path):
    monkeypatch.setenv("PULSE_SERVER", f"unix:{tmp_path}/nothing-here")
    with pytest.raises(drel.FailedError) as caught:
        drel.Capture()
    assert caught.value.code == -4
    assert caught.value.message == ("AudioHardwareCreateProcessTap failed (OSStatus=1885405190): "
                                    "Connection refused")
    assert isinstance(caught.value, drel.DrelError)


def test_refused_access_raises_illegal_operation(refusing_server):
    with pytest.raises(drel.IllegalOperationError) as caught:
        drel.Capture()
    assert caught.value.code == -2
    assert caught.value.message == ("AudioHardwareCreateProcessTap failed (OSStatus=1852797029): "
                                    "Access denied")


def test_the_ring_size_is_the_librarys():
    header = (ROOT / "include" / "drel.h").read_text()
    assert f"#define DREL_RING_SAMPLES {drel.RING_SAMPLES}\n" in header


@pytest.mark.parametrize("code, kind", [(-1, drel.UnsupportedOSError),
                                        (-2, drel.IllegalOperationError),
                                        (-4, drel.FailedError),
                                        (-6, drel.InvalidArgumentError), (-99, drel.DrelError)])
def test_every_code_has_its_exception(code, kind):
    e = error_for(code, "why")
    assert type(e) is kind and e.code == code and e.message == "why"


def test_bad_arguments_raise_before_the_library(server):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        matrix = np.asmatrix(np.zeros((1, 8), np.float32))
    with drel.Capture() as capture:
        for bad, kind in [(0, ValueError), (-5, ValueError), (2**31, ValueError),
                          (1.5, TypeError), ("10", TypeError), (True, TypeError)]:
            with pytest.raises(kind):
                capture.read(bad)
        for out, kind in [(np.zeros(10, np.float64), TypeError), ([0.0] * 10, TypeError),
                          (np.zeros((4, 4), np.float32)[:, 0], ValueError),
                          (np.zeros((4, 4), np.float32), ValueError),
                          (matrix, ValueError),
                          (np.zeros(0, np.float32), ValueError)]:
            with pytest.raises(kind):
                capture.read_into(out)
        for bad in (float("nan"), float("inf"), 1e-9, 0, -1, True):
            with pytest.raises(ValueError):
                capture.record(bad)
        with pytest.raises(MemoryError):
            capture.record(1e12)
    with pytest.raises(ValueError, match="closed"):
        capture.read(10)


def test_context_manager_and_collection_leave_no_server_client(server):
    before = len(server.clients())
    with drel.Capture() as capture:
        assert len(server.clients()) == before + 1
        assert capture.started
    assert capture.closed
    assert len(server.clients()) == before

    with pytest.raises(RuntimeError):
        with drel.Capture():
            raise RuntimeError("the host failed")
    assert len(server.clients()) == before

    drel.Capture().start()  # dropped at once: collected, then closed
    gc.collect()
    assert len(server.clients()) == before

    capture = drel.Capture()
    capture.close()
    capture.close()  # twice is fine
    assert capture.closed and len(server.clients()) == before


def test_read_into_does_not_allocate(server):
    with drel.Capture() as capture:
        out = np.empty(4800, np.float32)
        tracemalloc.start()
        for _ in range(50):  # warm up: whatever ctypes caches once
            capture.read_into(out)
        start = tracemalloc.take_snapshot()
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        for _ in range(500):
            capture.read_into(out)
            time.sleep(0.0005)
        now, peak = tracemalloc.get_traced_memory()
        growth = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(start, "filename"))
        tracemalloc.stop()
    assert peak - base < 1024, f"peak {peak - base} bytes: read_into allocated"
    assert growth < 1024, f"{growth} bytes kept over 500 reads"


def test_read_results_do_not_pin_the_whole_buffer(server):
    with drel.Capture() as capture:
        capture.read(32768)
        time.sleep(0.05)
        got = capture.read(32768)
        assert 0 < got.size < 16384
        kept = got.base if got.base is not None else got
        assert kept.nbytes <= 2 * got.nbytes


def test_command_line_refuses_impossible_durations_clearly(server, tmp_path):
    for duration in ["nan", "inf", "1e-9", "1e12", "0"]:
        done = subprocess.run([sys.executable, "-m", "drel", "-d", duration, str(tmp_path / "x.wav")],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 2, (duration, done.stderr)
        assert "Traceback" not in done.stderr and "drel" in done.stderr


def test_command_line_records_a_wav(server, tmp_path):
    out = tmp_path / "capture.wav"
    done = subprocess.run([sys.executable, "-m", "drel", "-d", "0.5", str(out)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    with wave.open(str(out)) as w:
        assert (w.getnchannels(), w.getframerate(), w.getnframes()) == (1, RATE, RATE // 2)
