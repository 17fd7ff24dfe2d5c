"""drel.Aligner over synthetic signals: no audio server needed."""

from __future__ import annotations

import numpy as np
import pytest

import drel

RATE = 16000


def bursts(n: int, seed: int = 1) -> np.ndarray:
    """Bursts of dull noise: speech-like enough for a correlator."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / RATE
    white = rng.standard_normal(n) * (np.sin(2 * np.pi * 3 * t) > -0.3)
    dull = np.convolve(white, np.hanning(9) / 4, mode="same")
    return (0.2 * dull).astype(np.float32)


def test_finds_the_delay_and_hands_out_the_reference_aligned():
    delay = int(0.120 * RATE)
    ref = bursts(4 * RATE)
    mic = np.zeros_like(ref)
    mic[delay:] = 0.5 * ref[:-delay]
    with drel.Aligner(RATE) as aligner:
        n = aligner.frame_length
        assert n == RATE // 100
        out = np.empty(len(ref), dtype=np.float32)
        for at in range(0, len(ref) - n + 1, n):
            aligner.push_reference(ref[at:at + n])
            out[at:at + n] = aligner.process(mic[at:at + n])
        assert aligner.locked
        assert aligner.delay_ms == pytest.approx(120.0, abs=1.0)
        assert 0.0 <= aligner.confidence <= 1.0
        assert aligner.drift_ppm == pytest.approx(0.0, abs=50.0)
    # Over the last second the aligned reference is the echo a few
    # milliseconds early (the lead), to within a sample.
    lead = 4 * RATE // 1000
    a = out[3 * RATE:4 * RATE - 2 * lead]
    lags = range(lead - 2, lead + 3)
    best = max(lags, key=lambda k: float(np.dot(a, mic[3 * RATE + k:4 * RATE - 2 * lead + k])))
    b = mic[3 * RATE + best:4 * RATE - 2 * lead + best]
    assert float(np.dot(a, b)) / np.sqrt(float(np.dot(a, a)) * float(np.dot(b, b))) > 0.98


def test_process_fills_a_given_array_and_checks_shapes():
    with drel.Aligner(RATE, max_delay_ms=200) as aligner:
        n = aligner.frame_length
        out = np.ones(n, dtype=np.float32)
        assert aligner.process(np.zeros(n), out=out) is out
        assert not out.any()  # silence before the delay is known
        with pytest.raises(ValueError):
            aligner.process(np.zeros(n + 1))
        with pytest.raises(ValueError):
            aligner.process(np.zeros(n), out=np.zeros(n, dtype=np.float64))
        with pytest.raises(ValueError):
            aligner.push_reference(np.zeros((2, n)))
    with pytest.raises(ValueError):
        aligner.process(np.zeros(n))  # closed


@pytest.mark.parametrize("rate,max_delay", [(7999, 0), (192001, 0), (RATE, -1), (RATE, 5001)])
def test_refuses_what_the_library_refuses(rate, max_delay):
    with pytest.raises(drel.InvalidArgumentError):
        drel.Aligner(rate, max_delay)
