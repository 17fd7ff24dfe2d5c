"""Lost samples are never silent: frames() keeps the time base (or raises)."""

from __future__ import annotations

import time
import warnings

import numpy as np
import pytest

import drel

from conftest import RATE


def consume_until(frames, deadline: float) -> int:
    """Takes frames until the clock reaches `deadline`; returns how many samples."""
    n = 0
    while time.monotonic() < deadline:
        n += next(frames).size
    return n


def behind_the_clock(capture, pause) -> tuple:
    """Samples short of what the clock says, after `pause()` interrupts a
    consumer that keeps up, and the warnings it got."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames = capture.frames(frame_samples=480)
        next(frames)
        begun = time.monotonic()
        got = consume_until(frames, begun + 0.3)
        pause()
        got += consume_until(frames, time.monotonic() + 0.7)
        expected = (time.monotonic() - begun) * RATE
    return expected - got, [w for w in caught if issubclass(w.category, drel.SamplesLostWarning)]


def test_a_paused_consumer_gets_silence_for_what_was_lost(server):
    with drel.Capture() as capture:
        short, caught = behind_the_clock(capture, lambda: time.sleep(1.0))
        # The library keeps 0.68 s: about 0.32 s of the second is gone.
        assert 0.2 * RATE < capture.lost_samples < 0.45 * RATE, capture.lost_samples
        assert capture.loss_events == 1 and len(caught) == 1
        assert "lost" in str(caught[0].message)
    # What was handed out is where the clock says it is (a frame or two of
    # delivery latency aside), not 0.32 s behind.
    assert abs(short) < 0.06 * RATE, f"{short / RATE:.3f} s behind the clock"


def test_a_paused_consumer_can_ask_for_an_exception(server):
    with drel.Capture() as capture:
        frames = capture.frames(frame_ms=10, on_loss="raise")
        for _ in range(20):
            next(frames)
        time.sleep(1.0)
        with pytest.raises(drel.SamplesLostError) as caught:
            for _ in range(200):
                next(frames)
        assert caught.value.lost_samples == capture.lost_samples > 0.2 * RATE


def test_a_server_restart_keeps_the_time_base_and_is_reported(server):
    with drel.Capture() as capture:
        short, caught = behind_the_clock(capture, server.restart)
        assert capture.loss_events >= 1 and caught
        assert capture.lost_samples > 0
        assert abs(short) < 0.06 * RATE, f"{short / RATE:.3f} s behind the clock"
        # And the capture hears the new server.
        signal = np.full(RATE // 2, 0.25, np.float32)
        player = server.play(signal)
        heard = np.concatenate([f for f, _ in zip(capture.frames(frame_ms=10), range(150))])
        player.wait(10)
        assert np.count_nonzero(heard == np.float32(0.25)) > RATE // 4


def test_frames_checks_its_arguments_when_called(server):
    with drel.Capture() as capture:
        for kwargs, kind in [(dict(timeout=float("nan")), ValueError),
                             (dict(timeout=0), ValueError),
                             (dict(frame_ms=float("inf")), ValueError),
                             (dict(frame_ms=float("nan")), ValueError),
                             (dict(frame_samples=0), ValueError),
                             (dict(frame_samples=2.5), TypeError),
                             (dict(on_loss="ignore"), ValueError)]:
            with pytest.raises(kind):
                capture.frames(**kwargs)  # no next(): the call itself refuses
