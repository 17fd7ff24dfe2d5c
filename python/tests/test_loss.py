"""frames() hands on the library's time line as it comes and reports the one
loss the library cannot show: a reader that fell a whole ring behind."""

from __future__ import annotations

import subprocess
import threading
import time
import warnings

import numpy as np
import pytest

import drel

from conftest import RATE

FRAME = RATE // 100  # frames() hands out 10 ms frames by default
MS = RATE // 1000


def clock(start_ms: int, end_ms: int, every_ms: int = 10, behind_ms: int = 0) -> list:
    """Points (ms, samples delivered in all) of a delivery every `every_ms`
    that keeps up with the clock, `behind_ms` late."""
    return [(t, (t - behind_ms) * MS) for t in range(start_ms, end_ms + 1, every_ms)]


def script(*parts: list) -> list:
    """The stand-in library's events for these points: what each one adds."""
    events, total = [], 0
    for t, delivered in (point for part in parts for point in part):
        if delivered > total:
            events.append((t, delivered - total))
            total = delivered
    return events


def runs(samples: np.ndarray) -> list:
    """The stand-in's stream (sample k has the value k + 1) as runs of
    (first value, length); value 0 is silence the package put in."""
    s = samples.astype(np.int64)
    goes_on = (s[1:] == s[:-1] + 1) | ((s[1:] == 0) & (s[:-1] == 0))
    starts = np.concatenate([[0], np.flatnonzero(~goes_on) + 1])
    ends = np.concatenate([starts[1:], [s.size]])
    return [(int(s[a]), int(b - a)) for a, b in zip(starts, ends)]


def reader_stalls(server) -> None:
    time.sleep(1.0)


def sink_suspended(server) -> None:
    subprocess.run(["pactl", "suspend-sink", "@DEFAULT_SINK@", "1"], check=True)
    time.sleep(1.0)
    subprocess.run(["pactl", "suspend-sink", "@DEFAULT_SINK@", "0"], check=True)


def server_restarts(server) -> None:
    server.restart()


def consume(capture, seconds: float, interrupt, server) -> tuple:
    """Default frames for `seconds` after the first, `interrupt` running half
    a second in (beside the reader, unless it stalls the reader). Returns them
    joined, how many samples after the first frame the clock says are due
    beyond those handed out, how long a stall took, and the loss warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames = capture.frames()
        out = [next(frames)]
        begun = time.monotonic()
        took = 0.0
        for until, action in ((0.5, interrupt), (seconds, None)):
            while time.monotonic() < begun + until:
                out.append(next(frames))
            if action is reader_stalls:
                took = time.monotonic()
                action(server)
                took = time.monotonic() - took
            elif action is not None:
                # What happens to the server happens while the reader reads on.
                threading.Thread(target=action, args=(server,), daemon=True).start()
        due = (time.monotonic() - begun) * RATE
    got = np.concatenate(out)
    short = due - (got.size - FRAME)
    return got, short, took, [w for w in caught if issubclass(w.category, drel.SamplesLostWarning)]


# Each row: what the library delivers (a script for the stand-in library, or
# None for the real library on a private server), what interrupts the
# consumer, how long it takes frames, and the losses frames() must report.
TIME_LINE = [
    # Windows stops sending while nothing plays; the library's fill trails
    # real time by 50 ms and the packet that ends the pause brings what is
    # owed. Before: the package took the trailing fill for a loss, warned,
    # put in 50 ms of its own, and the reference sat 50 ms late after every
    # pause.
    pytest.param(script(clock(0, 1000), clock(1000, 1990, behind_ms=50), clock(2000, 3500)),
                 None, 3.0, 0, id="windows pause, fill 50 ms late"),
    # After silent packets the fill trails by 250 ms. Before: the package's
    # own outage fill began at 200 ms and the library's came on top (+255 ms
    # and a warning).
    pytest.param(script(clock(0, 1000), clock(1000, 1990, behind_ms=250), clock(2000, 3500)),
                 None, 3.0, 0, id="windows pause, fill 250 ms late"),
    # The silence owed for a pause arrives in one burst when playback
    # resumes. Before: the package filled the pause itself, then the burst.
    pytest.param(script(clock(0, 1000), clock(1600, 3000)),
                 None, 2.5, 0, id="owed silence in one burst after 600 ms"),
    # A second held back, then handed over at once (Linux, after the process
    # itself was held up): the reader kept reading and got nothing, then a
    # full ring; what did not fit is the loss, sized from the last read that
    # returned samples. Before: sized from the last (empty) read, the clock
    # found nothing lost and 15232 samples were gone without a word.
    pytest.param(script(clock(0, 1000), [(2000, 2 * RATE)], clock(2000, 3500)),
                 None, 2.5, 1, id="a second held back, then at once"),
    # A gap in Linux's 20 ms fragments: once it outlasts the margin the fill
    # trails 50 ms behind, and the fragment that ends it brings what is owed.
    # Before: at 250 ms the package took the trailing fill for a loss, warned
    # and put 50 ms of its own in. At 30 and 45 ms the fill is over too soon
    # for that (45 ms: now and then): these two hold the pass-through of
    # short gaps rather than catch a fault of the old clock.
    *(pytest.param(script(clock(0, 1000, 20), clock(1000, 1010 + gap, 10, behind_ms=50),
                          clock(1020 + gap, 3000, 20)),
                   None, 2.5, 0, id=f"gap of {gap} ms, filled behind") for gap in (30, 45, 250)),
    # Nothing at all for 5 s, default options. Before: the package filled
    # silence after 200 ms and raised TimeoutError at 2 s.
    pytest.param(script(clock(0, 500), clock(5500, 7000, behind_ms=5000)),
                 None, 6.5, 0, id="5 s without a delivery"),
    # The reader stalls 1 s, beyond the ring: the one loss frames() reports,
    # sized by the clock within a frame of what the library dropped. The ring
    # keeps the samples that followed the previous read and drops the newest,
    # so the silence goes after the full read's samples. Before: the package
    # put it before them, and the 0.68 s they hold sat that much late.
    pytest.param(script(clock(0, 3000, every_ms=1)),
                 reader_stalls, 2.0, 1, id="reader stalls 1 s, scripted"),
    pytest.param(None, reader_stalls, 2.0, 1, id="reader stalls 1 s, real server"),
    # The library keeps time through a suspended sink and a server restart.
    pytest.param(None, sink_suspended, 2.5, 0, id="sink suspended 1 s, real server"),
    pytest.param(None, server_restarts, 3.0, 0, id="server restart, real server"),
]


@pytest.mark.parametrize("events, interrupt, seconds, losses", TIME_LINE)
def test_frames_keep_the_library_time_line(events, interrupt, seconds, losses, request):
    server = None
    if events is None:
        server = request.getfixturevalue("server")
    else:
        log = request.getfixturevalue("scripted")(events)
    with drel.Capture() as capture:
        got, short, took, caught = consume(capture, seconds, interrupt, server)
        assert capture.loss_events == len(caught) == losses, [str(w.message) for w in caught]
        lost = capture.lost_samples
    if events is not None:
        # Every sample the library delivered, in its place, and nothing else
        # but the silence for a loss.
        stream = runs(got)
        if losses == 0:
            assert stream == [(1, got.size)] and lost == 0, stream[:6]
        else:
            # The stand-in's reads: the full one began right after the one
            # before it, and the next one after what the ring dropped.
            reads = [tuple(map(int, line.split())) for line in log.read_text().splitlines()]
            full = [i for i, (_, count) in enumerate(reads) if count == drel.RING_SAMPLES]
            assert len(full) == 1 and 0 < full[0] < len(reads) - 1, reads
            first = reads[full[0]][0]
            assert sum(reads[full[0] - 1]) == first, reads[full[0] - 1 : full[0] + 1]
            resumed = reads[full[0] + 1][0]
            # [up to the stall][the full read's samples][silence][after the read]
            assert len(stream) == 3, stream
            (start, held), (silence, filled), (after, _) = stream
            assert (start, held) == (1, first - 1 + drel.RING_SAMPLES), (stream, first)
            assert silence == 0 and filled == lost and after == resumed, (stream, resumed)
            dropped = resumed - first - drel.RING_SAMPLES
            assert abs(lost - dropped) <= FRAME, f"{lost} filled for {dropped} lost"
    else:
        # The real library: what frames() handed out is where the clock says.
        assert abs(short) <= 0.02 * RATE + FRAME, f"{short / RATE * 1000:.0f} ms behind the clock"
        if losses:
            by_clock = took * RATE - drel.RING_SAMPLES
            assert abs(lost - by_clock) <= FRAME, f"{lost} filled, {by_clock:.0f} by the clock"


def test_a_stalled_reader_can_ask_for_an_exception(scripted):
    scripted(script(clock(0, 3000)))
    with drel.Capture() as capture:
        frames = capture.frames(frame_ms=10, on_loss="raise")
        for _ in range(20):
            next(frames)
        time.sleep(1.0)
        with pytest.raises(drel.SamplesLostError) as caught:
            for _ in range(200):
                next(frames)
        assert caught.value.lost_samples == capture.lost_samples > 0.2 * RATE
        assert capture.loss_events == 1


def test_an_explicit_timeout_says_why_the_capture_is_silent(scripted):
    scripted(script(clock(0, 200)), error="the output device went away")
    with drel.Capture() as capture:
        frames = capture.frames(timeout=0.3)
        begun = time.monotonic()
        with pytest.raises(TimeoutError, match="no sample for 0.3 s: the output device went away"):
            for _ in range(100):
                next(frames)
        assert 0.45 < time.monotonic() - begun < 1.0


def test_a_server_restart_is_heard_through_the_same_frames(server):
    with drel.Capture() as capture:
        frames = capture.frames(frame_ms=10)
        for _ in range(20):
            next(frames)
        server.restart()
        for _ in range(100):  # the capture is back on the new server
            next(frames)
        player = server.play(np.full(RATE // 2, 0.25, np.float32))
        heard = np.concatenate([f for f, _ in zip(frames, range(150))])
        player.wait(10)
        assert np.count_nonzero(heard == np.float32(0.25)) > RATE // 4


def test_frames_checks_its_arguments_when_called(scripted):
    scripted([])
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
