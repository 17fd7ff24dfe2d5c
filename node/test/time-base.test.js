'use strict';
// The clock that tells lost samples from delivery jitter and clock drift,
// fed with made-up deliveries (no server).
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimeBase } = require('../lib/time-base');

const RATE = 48000;
const RING = 32768;
const FRAME = 480;

// Feeds [ms, samples] reads, with empty polls every 5 ms between them;
// returns the samples reported lost (silence included) and the loss events.
function deliver(clock, events) {
  let lost = 0;
  let seen = 0;
  let last = null;
  for (const [now, got] of events) {
    if (last !== null) {
      for (let t = last + 5; t < now; t += 5) {
        const { silence, began } = clock.nothing(t);
        lost += silence;
        seen += began ? 1 : 0;
      }
    }
    const { lost: n, loss } = clock.arrived(now, got);
    lost += n;
    seen += loss ? 1 : 0;
    last = now;
  }
  return { lost, seen };
}

// Chunks at the rate of a server clock `ppm` off the monotonic one, each late
// by up to `jitterMs` (never reordered); a fixed pseudo-random sequence.
function* steady(seconds, { chunk = 480, ppm = 0, startMs = 0, jitterMs = 0 } = {}) {
  let x = 12345;
  const period = (1000 * chunk) / RATE / (1 + ppm * 1e-6);
  let last = startMs;
  for (let t = startMs; t < startMs + 1000 * seconds; t += period) {
    x = (x * 1103515245 + 12345) % 2147483648;
    const at = Math.max(last, t + (x / 2147483648) * jitterMs);
    yield [at, chunk];
    last = at;
  }
}

test('no loss is found where none happened', () => {
  for (const [name, events] of [
    ['steady', steady(60)],
    ['server clock 300 ppm slow, an hour', steady(3600, { chunk: 1920, ppm: -300 })],
    ['server clock 300 ppm fast, an hour', steady(3600, { chunk: 1920, ppm: 300 })],
    ['deliveries late by up to 40 ms', steady(60, { jitterMs: 40 })],
    ["PipeWire's 1024-sample quanta", steady(60, { chunk: 1024, jitterMs: 10 })],
  ]) {
    assert.deepEqual(deliver(new TimeBase(RATE, RING, FRAME), events), { lost: 0, seen: 0 }, name);
  }
});

test('a gap in the delivery is found and measured', () => {
  const events = [...steady(5), ...steady(5, { startMs: 5500 })]; // 0.5 s missing
  const { lost, seen } = deliver(new TimeBase(RATE, RING, FRAME), events);
  assert.ok(seen >= 1 && Math.abs(lost - RATE / 2) <= 2 * FRAME, `${lost} lost, ${seen} events`);
});

test('a full ring counts as a loss even when the clock cannot tell', () => {
  const clock = new TimeBase(RATE, RING, FRAME);
  clock.arrived(0, 480);
  const { lost, loss } = clock.arrived((1000 * RING) / RATE, RING);
  assert.ok(loss && lost <= FRAME);
});
