'use strict';
// drel's Aligner over synthetic signals: no audio server needed.
const test = require('node:test');
const assert = require('node:assert');
const { Aligner } = require('..');

const RATE = 16000;

// Bursts of dull noise, reproducible.
function bursts(n) {
  let s = 1;
  const white = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    const on = Math.sin((2 * Math.PI * 3 * i) / RATE) > -0.3;
    white[i] = on ? (s / 2 ** 32 - 0.5) : 0;
  }
  const out = new Float32Array(n);
  for (let i = 4; i < n; i++) {
    out[i] = 0.2 * (white[i] + white[i - 1] + white[i - 2] + white[i - 3] + white[i - 4]);
  }
  return out;
}

test('finds the delay and hands out the reference aligned', () => {
  const delay = Math.round(0.12 * RATE);
  const ref = bursts(4 * RATE);
  const mic = new Float32Array(ref.length);
  for (let i = delay; i < ref.length; i++) mic[i] = 0.5 * ref[i - delay];
  const aligner = new Aligner(RATE);
  const n = aligner.frameLength;
  assert.strictEqual(n, RATE / 100);
  let last;
  let heard = 0;
  for (let at = 0; at + n <= ref.length; at += n) {
    aligner.pushReference(ref.subarray(at, at + n));
    last = aligner.process(mic.subarray(at, at + n));
    if (at >= 3 * RATE) heard += last.reduce((e, v) => e + v * v, 0);
  }
  assert.ok(aligner.locked);
  assert.ok(Math.abs(aligner.delayMs - 120) <= 1, `delay ${aligner.delayMs} ms`);
  assert.ok(aligner.confidence > 0 && aligner.confidence <= 1);
  assert.ok(last instanceof Float32Array && last.length === n);
  assert.ok(heard > 0, 'the aligned reference carries sound in the last second');
  aligner.close();
  assert.ok(aligner.closed);
  assert.throws(() => aligner.process(new Float32Array(n)), /closed/);
});

test('refuses bad arguments clearly', () => {
  assert.throws(() => new Aligner(7999), RangeError);
  assert.throws(() => new Aligner(RATE, 5001), RangeError);
  assert.throws(() => new Aligner('fast'), TypeError);
  const aligner = new Aligner(RATE, 200);
  const n = aligner.frameLength;
  assert.throws(() => aligner.process(new Float32Array(n + 1)), RangeError);
  assert.throws(() => aligner.process(new Float64Array(n)), TypeError);
  assert.throws(() => aligner.pushReference([0, 1]), TypeError);
  const both = new Float32Array(n + 4);
  assert.throws(() => aligner.processInto(both.subarray(0, n), both.subarray(4, n + 4)), RangeError);
  const out = new Float32Array(n).fill(1);
  assert.strictEqual(aligner.process(new Float32Array(n), out), out);
  assert.ok(out.every((v) => v === 0), 'silence before the delay is known');
  aligner.close();
});
