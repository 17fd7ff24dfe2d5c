'use strict';
// drel for Node.js and Electron: the system audio output as mono
// Float32Arrays. The native part (build/drel.node, Node-API only) wraps the C
// library; this file adds read(), the frames() async iterator and the docs.
const path = require('node:path');
const native = require(path.join(__dirname, 'build', 'drel.node'));

/** What the library buffers: reading this much never discards a sample. */
const RING_SAMPLES = 32768;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Capture extends native.Capture {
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
    return out.subarray(0, this.readInto(out));
  }

  /**
   * Fixed-size frames with nothing lost or repeated while the consumer keeps
   * up. Starts the capture if needed. Polls on a timer every half frame, so
   * the event loop is never blocked; ends when the capture is closed.
   */
  async *frames({ frameMs = 10, frameSamples, timeoutMs = 2000 } = {}) {
    const n = frameSamples ?? Math.round((this.sampleRate * frameMs) / 1000);
    if (!Number.isInteger(n) || n <= 0) {
      throw new RangeError('a frame must hold a positive whole number of samples');
    }
    if (!this.started) this.start();
    const pause = Math.max(1, (500 * n) / this.sampleRate);
    const chunk = new Float32Array(RING_SAMPLES);
    let queue = new Float32Array(Math.max(2 * RING_SAMPLES, 2 * n));
    let held = 0;
    let lastData = Date.now();
    for (;;) {
      while (held < n) {
        if (this.closed) return;
        const got = this.readInto(chunk);
        if (got > 0) {
          if (held + got > queue.length) {
            const bigger = new Float32Array(2 * (held + got));
            bigger.set(queue.subarray(0, held));
            queue = bigger;
          }
          queue.set(chunk.subarray(0, got), held);
          held += got;
          lastData = Date.now();
          continue;
        }
        if (timeoutMs != null && Date.now() - lastData > timeoutMs) {
          const e = new Error(`no sample for ${timeoutMs} ms`);
          e.code = 'ETIMEDOUT';
          throw e;
        }
        await sleep(pause);
      }
      const frame = queue.slice(0, n);
      queue.copyWithin(0, n, held);
      held -= n;
      yield frame;
    }
  }
}

module.exports = { Capture, RING_SAMPLES };
