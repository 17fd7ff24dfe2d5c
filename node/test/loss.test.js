'use strict';
// Lost samples are never silent: frames() keeps the time base (or throws).
const test = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const { Capture, SamplesLostError } = require('..');
const { RATE, startServer } = require('./server');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function consumeUntil(frames, deadline) {
  let n = 0;
  while (performance.now() < deadline) n += (await frames.next()).value.length;
  return n;
}

// Samples short of what the clock says after `pause()` interrupts a consumer
// that keeps up, and the loss warnings the process got.
async function behindTheClock(capture, pause) {
  const warnings = [];
  const listener = (w) => { if (w.name === 'DrelSamplesLostWarning') warnings.push(w); };
  process.on('warning', listener);
  try {
    const frames = capture.frames({ frameSamples: 480 });
    await frames.next();
    const begun = performance.now();
    let got = await consumeUntil(frames, begun + 300);
    await pause();
    got += await consumeUntil(frames, performance.now() + 700);
    const expected = ((performance.now() - begun) * RATE) / 1000;
    await sleep(0); // warnings are emitted on the next tick
    return { short: expected - got, warnings };
  } finally {
    process.off('warning', listener);
  }
}

test('a paused consumer gets silence for what was lost, and is told', async () => {
  const server = startServer();
  const capture = await Capture.open();
  try {
    const { short, warnings } = await behindTheClock(capture, () => sleep(1000));
    // The library keeps 0.68 s: about 0.32 s of the second is gone.
    assert.ok(capture.lostSamples > 0.2 * RATE && capture.lostSamples < 0.45 * RATE,
      `${capture.lostSamples} lost`);
    assert.equal(capture.lossEvents, 1);
    assert.equal(warnings.length, 1);
    assert.equal(warnings[0].code, 'DREL_SAMPLES_LOST');
    assert.ok(Math.abs(short) < 0.06 * RATE, `${short / RATE} s behind the clock`);
  } finally {
    capture.close();
    server.stop();
  }
});

test("onLoss: 'throw' throws a SamplesLostError", async () => {
  const server = startServer();
  const capture = await Capture.open();
  try {
    const frames = capture.frames({ onLoss: 'throw' });
    for (let i = 0; i < 20; ++i) await frames.next();
    await sleep(1000);
    await assert.rejects(async () => { for (let i = 0; i < 200; ++i) await frames.next(); },
      (e) => e instanceof SamplesLostError && e.lostSamples === capture.lostSamples &&
        e.lostSamples > 0.2 * RATE);
  } finally {
    capture.close();
    server.stop();
  }
});

test('a server restart keeps the time base and is reported', async () => {
  const server = startServer();
  const capture = await Capture.open();
  try {
    const { short, warnings } = await behindTheClock(capture, async () => server.restart());
    assert.ok(capture.lossEvents >= 1 && warnings.length >= 1);
    assert.ok(capture.lostSamples > 0);
    assert.ok(Math.abs(short) < 0.06 * RATE, `${short / RATE} s behind the clock`);
    // And the capture hears the new server.
    const played = server.play(new Float32Array(RATE / 2).fill(0.25));
    const frames = capture.frames();
    let heard = 0;
    for (let i = 0; i < 150; ++i) {
      heard += (await frames.next()).value.filter((v) => v === Math.fround(0.25)).length;
    }
    await played;
    assert.ok(heard > RATE / 4, `${heard} samples of the signal`);
  } finally {
    capture.close();
    server.stop();
  }
});
