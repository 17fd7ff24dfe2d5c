'use strict';
// Nothing blocks the event loop; captures are released and accounted for.
const test = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const { Capture, DrelError } = require('..');
const { startServer, collect } = require('./server');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How late a 10 ms timer fires, at worst, while `work` runs.
async function worstTimerLateness(work) {
  let worst = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    worst = Math.max(worst, now - last - 10);
    last = now;
  }, 10);
  try {
    return { result: await work(), worst };
  } finally {
    clearInterval(timer);
  }
}

test('open() and start() wait on a frozen server off the event loop', async () => {
  const server = startServer();
  let capture;
  try {
    for (const step of ['open', 'start']) {
      server.freeze();
      const thawing = sleep(500).then(() => server.thaw());
      const { result, worst } = await worstTimerLateness(async () => {
        if (step === 'open') return Capture.open();
        const started = capture.start();
        // Meanwhile the capture answers at once, and nothing arrives.
        assert.equal(capture.readInto(new Float32Array(16)), 0);
        return started;
      });
      await thawing;
      if (step === 'open') capture = result;
      assert.ok(worst < 100, `${step}: a 10 ms timer fired up to ${worst} ms late`);
    }
    assert.ok(capture instanceof Capture && capture.started);
    capture.stop();
    const starts = [capture.start(), capture.start()]; // one start, shared
    assert.equal(starts[0], starts[1]);
    await Promise.all(starts);
    assert.ok((await collect(capture.frames(), 0.2)).length > 0);
  } finally {
    capture?.close();
    server.stop();
  }
});

test('close() during a start releases the capture once the start ends', async () => {
  const server = startServer();
  try {
    const before = server.clients();
    const capture = await Capture.open();
    const started = capture.start();
    capture.close();
    assert.ok(capture.closed);
    await assert.rejects(started, /closed/);
    assert.equal(server.clients(), before);
    assert.throws(() => capture.read(10), /closed/);
  } finally {
    server.stop();
  }
});

test('failures are DrelErrors, also from open()', async () => {
  const saved = process.env.PULSE_SERVER;
  process.env.PULSE_SERVER = 'unix:/nonexistent/drel-nothing-here';
  try {
    await assert.rejects(Capture.open(), (e) => e instanceof DrelError &&
      e.code === 'DREL_ERR_FAILED' && e.errno === -4 && /Connection refused/.test(e.message));
  } finally {
    process.env.PULSE_SERVER = saved;
  }
});

test('forgotten captures are collected before the server runs out of clients', async () => {
  const server = startServer();
  try {
    // PulseAudio takes 64 clients: V8 must collect what nobody closed.
    for (let i = 0; i < 150; ++i) {
      new Capture(); // eslint-disable-line no-new
      if (i % 10 === 9) await sleep(1);
    }
  } finally {
    server.stop();
  }
});

test('dispose closes', async () => {
  const server = startServer();
  try {
    const captures = [new Capture(), await Capture.open()];
    captures[0][Symbol.dispose]();
    await captures[1][Symbol.asyncDispose]();
    assert.ok(captures.every((c) => c.closed));
  } finally {
    server.stop();
  }
});

test('read() results keep no more than they hold; timeouts ignore the wall clock', async () => {
  const server = startServer();
  const capture = await Capture.open();
  const realNow = Date.now;
  try {
    await capture.start();
    capture.read(32768);
    await sleep(50);
    const got = capture.read(32768);
    assert.ok(got.length > 0 && got.length < 16384);
    assert.ok(got.buffer.byteLength <= 2 * got.byteLength, `${got.buffer.byteLength} bytes kept`);
    // The wall clock jumps a day ahead: frames() goes on.
    Date.now = () => realNow() + 86400e3;
    assert.ok((await collect(capture.frames(), 0.1)).length > 0);
  } finally {
    Date.now = realNow;
    capture.close();
    server.stop();
  }
});
