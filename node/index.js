'use strict';
// drel for Node.js and Electron: the system audio output as mono
// Float32Arrays. The native part (drel.node, Node-API only) wraps the C
// library; this file adds the Promise API, read(), the frames() async
// iterator and the docs.
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { DrelError, SamplesLostError } = require('./lib/errors');

// The prebuilt addon for this platform (prebuilds/<platform>-<arch>/, with
// its libraries beside it) comes first; the one built at install after it.
function loadNative() {
  const candidates = [
    path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'drel.node'),
    path.join(__dirname, 'build', 'drel.node'),
  ];
  const errors = [];
  for (const file of candidates) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (e) {
      errors.push(`${file}: ${e.message}`);
    }
  }
  throw new Error(`drel: no native addon loads on ${process.platform}-${process.arch}` +
    (errors.length ? ` (${errors.join('; ')})` : ' (none built: run npm rebuild drel)'));
}

const native = loadNative();
native.setErrorClass(DrelError);

/** What the library buffers: reading this much never discards a sample. */
const RING_SAMPLES = native.RING_SAMPLES;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const dispose = Symbol.dispose ?? Symbol.for('nodejs.dispose');
const asyncDispose = Symbol.asyncDispose ?? Symbol.for('nodejs.asyncDispose');

class Capture extends native.Capture {
  #lostSamples = 0;
  #lossEvents = 0;
  #starting = null; // the start under way, which later callers share

  /**
   * Makes a capture on a worker thread: the event loop goes on while the
   * audio server answers (milliseconds, or up to 3 s when it does not).
   * Resolves to a stopped capture; rejects with a DrelError.
   */
  static async open() {
    return new this(await native.open());
  }

  /**
   * Starts delivery on a worker thread; resolves once samples flow. A no-op
   * when started. Rejects with a DrelError. startSync() does the same on
   * the calling thread.
   */
  start() {
    if (this.#starting === null) {
      let started;
      try {
        started = this._startAsync();
      } catch (e) {
        return Promise.reject(e); // closed: an async API rejects
      }
      this.#starting = started.finally(() => { this.#starting = null; });
    }
    return this.#starting;
  }

  /** Samples frames() found lost to a stalled loop (filled with silence, or thrown for), in all. */
  get lostSamples() {
    return this.#lostSamples;
  }

  /** How many times frames() found samples lost to a stalled loop. */
  get lossEvents() {
    return this.#lossEvents;
  }

  /** `using capture = await Capture.open()` closes it at the end of the block. */
  [dispose]() {
    this.close();
  }

  async [asyncDispose]() {
    this.close();
  }

  /**
   * The newest samples, at most maxSamples, oldest first; everything older is
   * discarded in the same call (use frames() to lose nothing).
   */
  read(maxSamples) {
    if (!Number.isInteger(maxSamples)) {
      throw new TypeError('maxSamples must be an integer');
    }
    if (maxSamples <= 0 || maxSamples > 0x7fffffff) {
      throw new RangeError('maxSamples must be positive and fit 32 bits');
    }
    const out = new Float32Array(Math.min(maxSamples, RING_SAMPLES));
    const n = this.readInto(out);
    // A short result is copied: a view would keep the whole buffer alive.
    return 2 * n < out.length ? out.slice(0, n) : out.subarray(0, n);
  }

  /**
   * Fixed-size frames of the capture's time line. Starts the capture if
   * needed. Polls on a timer every half frame, so the event loop is never
   * blocked; ends when the capture is closed.
   *
   * The library keeps the time line: while the capture is started its
   * samples advance at the rate on the monotonic clock, with silence wherever
   * the platform sent nothing (playback paused, a device suspended or
   * switched, the audio server restarting), some tens of milliseconds late
   * and at times in a burst. The frames hand on exactly what the library
   * delivers, and never end while the capture works: timeoutMs defaults to
   * null, wait as long as it takes. On Linux and Windows a started capture
   * always delivers, silence included; on macOS it delivers nothing while
   * the output device runs at a rate it cannot follow or while the capture
   * is rebuilt. A number of milliseconds without a single sample makes the
   * iterator throw an ETIMEDOUT error, with the library's text for the
   * capture (drel_last_error) when it has one: how a host notices.
   *
   * The one loss the library cannot show is the reader's own: a loop that
   * stalls longer than the library buffers (RING_SAMPLES, about 0.68 s at
   * 48 kHz) finds the ring full of the samples that followed its previous
   * read; what came after them until this read is gone. The clock says how
   * many (the time since the previous read that returned samples, at the
   * rate, less what the read returned). Each such loss adds to lostSamples and lossEvents and emits a
   * process warning of type 'DrelSamplesLostWarning'; with onLoss 'silence'
   * (the default) silence of the lost length takes their place, after the
   * samples the read returned, so the time line holds; with 'throw' the
   * iterator throws a SamplesLostError.
   */
  frames({ frameMs = 10, frameSamples, timeoutMs = null, onLoss = 'silence' } = {}) {
    let n = frameSamples;
    if (n === undefined) {
      if (typeof frameMs !== 'number' || !Number.isFinite(frameMs)) {
        throw new RangeError('frameMs must be a finite number');
      }
      n = Math.round((this.sampleRate * frameMs) / 1000);
    }
    if (!Number.isInteger(n) || n <= 0) {
      throw new RangeError('a frame must hold a positive whole number of samples');
    }
    if (timeoutMs !== null && !(typeof timeoutMs === 'number' && timeoutMs > 0)) {
      throw new RangeError('timeoutMs must be a positive number or null'); // NaN included
    }
    if (onLoss !== 'silence' && onLoss !== 'throw') {
      throw new RangeError("onLoss must be 'silence' or 'throw'");
    }
    if (this.closed) throw new Error('the capture is closed');
    return this.#frames(n, timeoutMs, onLoss === 'throw');
  }

  async *#frames(n, timeoutMs, throwOnLoss) {
    if (!this.started) await this.start();
    const rate = this.sampleRate;
    const pause = Math.max(1, (500 * n) / rate);
    const chunk = new Float32Array(RING_SAMPLES); // a full ring is recognisable
    const queue = []; // read but not yet handed out: arrays, and counts of silence
    let held = 0;
    // When a read last returned samples: losses are sized from there, since
    // empty reads say nothing of what the library held back (it hands a
    // server's backlog over only once the burst is over).
    let lastGot = null;
    let lastData = performance.now();
    for (;;) {
      while (held < n) {
        if (this.closed) return;
        const got = this.readInto(chunk);
        const now = performance.now();
        const previous = lastGot;
        if (got > 0) {
          queue.push(chunk.slice(0, got));
          held += got;
          lastData = now;
          lastGot = now;
          if (got >= RING_SAMPLES && previous !== null) {
            // A full ring: the loop fell behind. The ring kept the samples
            // that followed the previous read and dropped what came after
            // them, up to now, so the silence for them goes after this chunk.
            // (After the process itself was held up, Linux may hand on the
            // newest ring of a server backlog instead; no read tells the two
            // apart, and this is the common case.) The library cannot say how
            // many it dropped; the clock can. When the clock says none, the
            // library itself handed over a whole ring at once (owed silence in
            // a burst): nothing was lost, so nothing is filled or reported.
            const lost = Math.round(((now - previous) * rate) / 1000) - got;
            if (lost > 0) {
              this.#lost(lost, `the reader fell a whole ring (${RING_SAMPLES} samples) ` +
                               `behind: ${lost} samples (${Math.round((1000 * lost) / rate)} ` +
                               'ms) by the clock were lost after these', throwOnLoss);
              queue.push(lost);
              held += lost;
            }
          }
          continue;
        }
        if (timeoutMs !== null && now - lastData > timeoutMs) {
          const why = this._lastError();
          const e = new Error(`no sample for ${timeoutMs} ms${why ? `: ${why}` : ''}`);
          e.code = 'ETIMEDOUT';
          throw e;
        }
        await sleep(pause);
      }
      yield take(queue, n);
      held -= n;
    }
  }

  #lost(samples, what, throwOnLoss) {
    this.#lostSamples += samples;
    this.#lossEvents += 1;
    if (throwOnLoss) throw new SamplesLostError(`drel: ${what}`, samples);
    process.emitWarning(`drel: ${what}; silence takes their place`,
                        { type: 'DrelSamplesLostWarning', code: 'DREL_SAMPLES_LOST' });
  }
}

// The next n samples of the queue, which holds at least that many.
function take(queue, n) {
  const frame = new Float32Array(n); // zeros: silence needs no copying
  let at = 0;
  while (at < n) {
    const head = queue[0];
    if (typeof head === 'number') {
      const use = Math.min(head, n - at);
      if (use === head) queue.shift();
      else queue[0] = head - use;
      at += use;
    } else {
      const use = Math.min(head.length, n - at);
      frame.set(head.subarray(0, use), at);
      if (use === head.length) queue.shift();
      else queue[0] = head.subarray(use);
      at += use;
    }
  }
  return frame;
}

/**
 * Hands an echo canceller a reference aligned with the microphone (delay and
 * clock drift): pushReference(Float32Array) what the capture delivers, then
 * process(mic) each 10 ms microphone frame. Absent when the addon was built
 * without drel_align.
 */
class Aligner extends (native.Aligner ?? class {
  constructor() {
    throw new Error('drel was built without drel_align (kissfft and libsamplerate missing)');
  }
}) {
  /** The reference aligned to one microphone frame (frameLength samples). */
  process(mic, out = new Float32Array(this.frameLength)) {
    return this.processInto(mic, out);
  }

  get delayMs() { return this.status.delayMs; }
  get driftPpm() { return this.status.driftPpm; }
  get confidence() { return this.status.confidence; }
  get locked() { return this.status.locked; }
}

module.exports = { Aligner, Capture, DrelError, SamplesLostError, RING_SAMPLES };
