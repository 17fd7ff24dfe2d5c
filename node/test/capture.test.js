'use strict';
// The Node.js module against a real (private) PulseAudio server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Capture } = require('..');

const RATE = 48000;
const PRIVATE_PULSE = path.resolve(__dirname, '..', '..', 'scripts', 'private-pulse');

// A private server for one test; the process's clients are pointed at it.
function startServer({ asOtherUser = false } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'drel-node-'));
  const dir = path.join(folder, 'server');
  let command = [PRIVATE_PULSE, 'start', dir];
  const env = { ...process.env, DREL_PULSE_REQUIRE_COOKIE: '0' };
  if (asOtherUser) {
    // Another user's server, wanting a cookie: PulseAudio trusts its own user.
    fs.mkdirSync(dir);
    fs.chmodSync(folder, 0o755);
    execFileSync('chown', ['nobody:nogroup', dir]);
    command = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', ...command];
    env.DREL_PULSE_REQUIRE_COOKIE = '1';
  }
  const out = execFileSync(command[0], command.slice(1), { env, encoding: 'utf8' });
  for (const line of out.split('\n')) {
    if (!line.startsWith('export ')) continue;
    for (const pair of line.slice(7).trim().split(/\s+/)) {
      const at = pair.indexOf('=');
      process.env[pair.slice(0, at)] = pair.slice(at + 1);
    }
  }
  if (asOtherUser) process.env.PULSE_COOKIE = path.join(folder, 'no-such-cookie');
  return {
    clients: () =>
      execFileSync('pactl', ['list', 'short', 'clients'], { encoding: 'utf8' })
        .split('\n').filter((l) => l.trim()).length,
    play(mono) {
      const stereo = new Float32Array(2 * mono.length);
      mono.forEach((v, i) => { stereo[2 * i] = v; stereo[2 * i + 1] = v; });
      const player = spawn('pacat', ['--playback', '--raw', '--format=float32le', `--rate=${RATE}`,
        '--channels=2', '--latency-msec=40'], { stdio: ['pipe', 'ignore', 'inherit'] });
      player.stdin.end(Buffer.from(stereo.buffer));
      return new Promise((resolve) => player.on('exit', resolve));
    },
    stop() {
      spawnSync(PRIVATE_PULSE, ['stop', dir]);
      delete process.env.PULSE_COOKIE;
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Takes frames for a while without ending the iterator (a for-await loop
// left with break would end it).
async function collect(frames, seconds) {
  const parts = [];
  let n = 0;
  while (n < seconds * RATE) {
    const { value, done } = await frames.next();
    if (done) break;
    parts.push(value);
    n += value.length;
  }
  const out = new Float32Array(n);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function noise(n, seed) {
  const out = new Float32Array(n);
  let x = seed;
  for (let i = 0; i < n; ++i) {
    x = (x * 1103515245 + 12345) % 2147483648;
    out[i] = Math.fround((x / 2147483648 - 0.5) * 0.6);
  }
  return out;
}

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
    assert.equal(breaks, 0);
  } finally {
    capture.close();
    server.stop();
  }
});

test('errors carry the code and the message', () => {
  const saved = process.env.PULSE_SERVER;
  process.env.PULSE_SERVER = `unix:${os.tmpdir()}/drel-nothing-here`;
  try {
    assert.throws(() => new Capture(), (e) => e.name === 'DrelError' && e.code === -4 &&
      e.message === 'AudioHardwareCreateProcessTap failed (OSStatus=1885405190)');
  } finally {
    process.env.PULSE_SERVER = saved;
  }
});

test('a refused capture is code -2', { skip: process.getuid() !== 0 && 'needs root' }, () => {
  const server = startServer({ asOtherUser: true });
  try {
    assert.throws(() => new Capture(), (e) => e.code === -2 &&
      e.message === 'AudioHardwareCreateProcessTap failed (OSStatus=1852797029)');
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
    capture.start();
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
