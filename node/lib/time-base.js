'use strict';
// Where the delivered samples stand against the monotonic clock: tells
// samples lost from the server's ordinary delivery jitter and clock drift.
//
// The clock is anchored at the first samples. Samples that arrive ahead of
// it move it forward (the clock follows the data); samples that stay a
// little behind it for a whole window move it back (drift). Samples more
// than `late` behind it just after a read, or a read that returns the whole
// ring, mean samples went missing before them; nothing at all for `outage`
// means the server stopped sending, and silence is due from then on at the
// clock's pace.

// How often persistent lateness (the server's clock running slow against the
// monotonic one) is forgiven: far more often than drift adds up to a loss.
const DRIFT_WINDOW_MS = 2000;

class TimeBase {
  constructor(rate, ring, frame) {
    this.rate = rate;
    this.ring = ring;
    // PulseAudio and PipeWire deliver every 10 to 40 ms; a loaded machine
    // delays a delivery by tens of ms more without losing anything.
    this.late = Math.max(frame, Math.floor(rate / 20));
    this.outage = Math.max(frame, Math.floor(rate / 5));
    this.anchorMs = null;
    this.anchorCount = 0;
    this.count = 0; // samples handed on, silence included
    this.windowEnd = 0;
    this.windowMin = Infinity;
    this.inOutage = false;
  }

  lag(nowMs) {
    return this.anchorCount + ((nowMs - this.anchorMs) * this.rate) / 1000 - this.count;
  }

  // `got` (> 0) samples were just read: how many went missing before them,
  // and whether that is a loss to report (a full ring counts even when the
  // clock cannot tell how much).
  arrived(nowMs, got) {
    if (this.anchorMs === null) {
      this.anchorMs = nowMs;
      this.anchorCount = got;
      this.count = got;
      this.windowEnd = nowMs + DRIFT_WINDOW_MS;
      return { lost: 0, loss: false };
    }
    this.inOutage = false;
    this.count += got;
    let lag = this.lag(nowMs);
    let lost = 0;
    const loss = got >= this.ring || lag > this.late;
    if (loss && lag > 0) {
      lost = Math.round(lag);
      this.count += lost;
      lag -= lost;
    }
    if (lag < 0) this.anchorCount -= lag;
    else this.windowMin = Math.min(this.windowMin, lag);
    if (nowMs >= this.windowEnd) {
      if (Number.isFinite(this.windowMin)) this.anchorCount -= this.windowMin;
      this.windowMin = Infinity;
      this.windowEnd = nowMs + DRIFT_WINDOW_MS;
    }
    return { lost, loss };
  }

  // A read returned nothing: how much silence is due now (0 unless the
  // server has stopped sending), and whether an outage just began.
  nothing(nowMs) {
    if (this.anchorMs === null) return { silence: 0, began: false };
    const lag = this.lag(nowMs);
    if (lag < 1 || (!this.inOutage && lag <= this.outage)) return { silence: 0, began: false };
    const began = !this.inOutage;
    this.inOutage = true;
    const silence = Math.floor(lag);
    this.count += silence;
    return { silence, began };
  }
}

module.exports = { TimeBase };
