"""The clock that tells lost samples from delivery jitter and clock drift,
fed with made-up deliveries (no server)."""

from __future__ import annotations

import random

import pytest

from drel._timebase import TimeBase

RATE, RING, FRAME = 48000, 32768, 480


def deliver(clock: TimeBase, events) -> tuple:
    """Feeds (time, samples) reads, with empty polls every 5 ms between them;
    returns the samples reported lost (silence included) and the loss events."""
    lost = events_seen = 0
    last = None
    for now, got in events:
        if last is not None:
            t = last + 0.005
            while t < now:
                silence, began = clock.nothing(t)
                lost += silence
                events_seen += began
                t += 0.005
        n, loss = clock.arrived(now, got)
        lost += n
        events_seen += loss
        last = now
    return lost, events_seen


def steady(seconds: float, chunk: int = 480, ppm: float = 0.0, start: float = 0.0,
           jitter: float = 0.0, seed: int = 1):
    """Chunks at the rate of a server clock `ppm` off the monotonic one, each
    late by up to `jitter` seconds (never reordered)."""
    rng = random.Random(seed)
    period = chunk / RATE / (1 + ppm * 1e-6)
    t, last = start, start
    while t < start + seconds:
        at = max(last, t + rng.uniform(0, jitter))
        yield at, chunk
        last = at
        t += period


@pytest.mark.parametrize("name, events", [
    ("steady", steady(60)),
    ("server clock 300 ppm slow, an hour", steady(3600, chunk=1920, ppm=-300)),
    ("server clock 300 ppm fast, an hour", steady(3600, chunk=1920, ppm=300)),
    ("deliveries late by up to 40 ms", steady(60, jitter=0.04)),
    ("PipeWire's 1024-sample quanta", steady(60, chunk=1024, jitter=0.01)),
])
def test_no_loss_is_found_where_none_happened(name, events):
    assert deliver(TimeBase(RATE, RING, FRAME), events) == (0, 0), name


def test_a_gap_in_the_delivery_is_found_and_measured():
    events = list(steady(5)) + [(5.5 + t, n) for t, n in steady(5)]  # 0.5 s missing
    lost, seen = deliver(TimeBase(RATE, RING, FRAME), events)
    assert seen >= 1 and abs(lost - RATE // 2) <= 2 * FRAME


def test_a_full_ring_counts_as_a_loss_even_when_the_clock_cannot_tell():
    clock = TimeBase(RATE, RING, FRAME)
    clock.arrived(0.0, 480)
    lost, loss = clock.arrived(RING / RATE, RING)  # exactly what the clock expected
    assert loss and lost <= FRAME
