'use strict';
// The Node.js module against a real (private) PulseAudio server.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { Capture, DrelError } = require('..');
const { RATE, startServer, collect, noise } = require('./server');

test('a played signal arrives bit-exact through frames()', async () => {
  const server = startServer();
  const capture = new Capture();
  try {
    assert.equal(capture.sampleRate, RATE);
    assert.equal(capture.channels, 1);
    const frames = capture.frames({ frameMs: 10 });
    await collect(frames, 0.2);
    const signal = noise(RATE * 1.5, 11);
    const played = server.play(signal);
    const got = await collect(frames, 2.5);
    await played;
    // The first 50 ms of a new playback stream may reach the sink late.
    const from = RATE / 20;
    const at = got.findIndex((v, i) => v === signal[from] && got[i + 1] === signal[from + 1] &&
                                       got[i + 2] === signal[from + 2]);
    assert.ok(at >= 0, 'the signal never arrived');
    assert.ok(at + signal.length - from <= got.length, 'the signal did not arrive whole');
    for (let k = from; k < signal.length; ++k) {
      if (got[at + k - from] !== signal[k]) assert.fail(`sample ${k} differs`);
    }
  } finally {
    capture.close();
    server.stop();
  }
});

test('frames() lose and repeat nothing', async () => {
  const server = startServer();
  const capture = new Capture();
  try {
    const period = 2 ** 23;
    const counting = new Float32Array(3 * RATE).map((_, i) => (i + 1) / period);
    const frames = capture.frames({ frameSamples: 480 });
    await collect(frames, 0.2);
    const played = server.play(counting);
    const got = await collect(frames, 4);
    await played;
    const k = Array.from(got, (v) => Math.round(v * period));
    const first = k.findIndex((v) => v !== 0);
    let last = k.length - 1;
    while (last > 0 && k[last] === 0) --last;
    assert.ok(last - first > 0.9 * counting.length, 'the counting signal did not arrive');
    let breaks = 0;
    for (let i = first + 1; i <= last; ++i) if (k[i] !== k[i - 1] + 1) ++breaks;
    // Samples the reader was too late for come as zeros, counted here.
    assert.equal(breaks, 0, `${capture.lostSamples} samples lost in ${capture.lossEvents} events`);
  } finally {
    capture.close();
    server.stop();
  }
});

test('errors carry the code and the message', () => {
  const saved = process.env.PULSE_SERVER;
  process.env.PULSE_SERVER = `unix:${os.tmpdir()}/drel-nothing-here`;
  try {
    assert.throws(() => new Capture(), (e) => e instanceof DrelError && e.name === 'DrelError' &&
      e.code === 'DREL_ERR_FAILED' && e.errno === -4 &&
      e.message === 'AudioHardwareCreateProcessTap failed (OSStatus=1885405190): Connection refused');
  } finally {
    process.env.PULSE_SERVER = saved;
  }
});

test('a refused capture is code -2', { skip: process.getuid() !== 0 && 'needs root' }, () => {
  const server = startServer({ asOtherUser: true });
  try {
    assert.throws(() => new Capture(), (e) => e.code === 'DREL_ERR_ILLEGAL_OPERATION' &&
      e.errno === -2 && e.message === 'AudioHardwareCreateProcessTap failed (OSStatus=1852797029): Access denied');
  } finally {
    server.stop();
  }
});

test('bad arguments throw before the library is called', () => {
  const server = startServer();
  const capture = new Capture();
  try {
    assert.throws(() => capture.read(0), RangeError);
    assert.throws(() => capture.read(1.5), TypeError);
    assert.throws(() => capture.readInto(new Float64Array(8)), TypeError);
    assert.throws(() => capture.readInto([0, 0]), TypeError);
    assert.throws(() => capture.readInto(new Float32Array(0)), RangeError);
    // frames() refuses at the call, not at the first next().
    for (const bad of [{ timeoutMs: NaN }, { timeoutMs: 0 }, { frameMs: Infinity },
      { frameMs: NaN }, { frameSamples: 0 }, { frameSamples: 2.5 }, { onLoss: 'ignore' }]) {
      assert.throws(() => capture.frames(bad), RangeError, JSON.stringify(bad));
    }
  } finally {
    capture.close();
    server.stop();
  }
  assert.throws(() => capture.read(10), /closed/);
});

test('close() twice is fine and leaves no server client', async () => {
  const server = startServer();
  try {
    const before = server.clients();
    const capture = new Capture();
    await capture.start();
    assert.equal(server.clients(), before + 1);
    capture.close();
    capture.close();
    assert.ok(capture.closed);
    assert.equal(server.clients(), before);
  } finally {
    server.stop();
  }
});

test('the event loop stays responsive while frames flow', async () => {
  const server = startServer();
  const capture = new Capture();
  try {
    let worst = 0;
    let last = Date.now();
    const timer = setInterval(() => {
      const now = Date.now();
      worst = Math.max(worst, now - last - 10);
      last = now;
    }, 10);
    const got = await collect(capture.frames({ frameMs: 10 }), 1.5);
    clearInterval(timer);
    assert.ok(got.length >= 1.5 * RATE);
    assert.ok(worst < 40, `a 10 ms timer fired up to ${worst} ms late`);
  } finally {
    capture.close();
    server.stop();
  }
});
