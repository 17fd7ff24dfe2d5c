"""Where the delivered samples stand against the clock: tells samples lost
from the server's ordinary delivery jitter and from clock drift."""

from __future__ import annotations

import math
from typing import Optional, Tuple

# How often persistent lateness (the server's clock running slow against the
# monotonic one) is forgiven: far more often than drift adds up to a loss.
_DRIFT_WINDOW_S = 2.0


class TimeBase:
    """Follows one stream of samples against ``time.monotonic()``.

    The clock is anchored at the first samples. Samples that arrive ahead
    of it move it forward (the clock follows the data); samples that stay a
    little behind it for a whole window move it back (drift). Samples more
    than `late` behind it just after a read, or a read that returns the
    whole ring, mean samples went missing before them; nothing at all for
    `outage` means the server stopped sending, and silence is due from then
    on at the clock's pace.
    """

    def __init__(self, rate: int, ring: int, frame: int):
        self.rate = rate
        self.ring = ring
        # PulseAudio and PipeWire deliver every 10 to 40 ms; a loaded machine
        # delays a delivery by tens of ms more without losing anything.
        self.late = max(frame, rate // 20)
        self.outage = max(frame, rate // 5)
        self._anchor_time: Optional[float] = None
        self._anchor_count = 0.0
        self._count = 0  # samples handed on, silence included
        self._window_end = 0.0
        self._window_min = math.inf
        self._in_outage = False

    def _lag(self, now: float) -> float:
        assert self._anchor_time is not None
        return self._anchor_count + (now - self._anchor_time) * self.rate - self._count

    def arrived(self, now: float, got: int) -> Tuple[int, bool]:
        """`got` (> 0) samples were just read: how many went missing before them,
        and whether that is a loss to report (a full ring counts even when the
        clock cannot tell how much)."""
        if self._anchor_time is None:
            self._anchor_time, self._anchor_count, self._count = now, float(got), got
            self._window_end = now + _DRIFT_WINDOW_S
            return 0, False
        self._in_outage = False
        self._count += got
        lag = self._lag(now)
        lost = 0
        loss = got >= self.ring or lag > self.late
        if loss and lag > 0:
            lost = int(round(lag))
            self._count += lost
            lag -= lost
        if lag < 0:
            self._anchor_count -= lag
        else:
            self._window_min = min(self._window_min, lag)
        if now >= self._window_end:
            if math.isfinite(self._window_min):
                self._anchor_count -= self._window_min
            self._window_min = math.inf
            self._window_end = now + _DRIFT_WINDOW_S
        return lost, loss

    def nothing(self, now: float) -> Tuple[int, bool]:
        """A read returned nothing: how much silence is due now (0 unless the
        server has stopped sending), and whether an outage just began."""
        if self._anchor_time is None:
            return 0, False
        lag = self._lag(now)
        if lag < 1 or (not self._in_outage and lag <= self.outage):
            return 0, False
        began = not self._in_outage
        self._in_outage = True
        due = int(lag)
        self._count += due
        return due, began
