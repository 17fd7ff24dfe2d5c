'use strict';
// A private PulseAudio server per test, helpers to play into it and to take
// frames from a capture, and a stand-in for the library whose deliveries
// follow a script.
const { spawn, spawnSync, execFile, execFileSync } = require('node:child_process');
const { promisify } = require('node:util');

const execFileAsync = promisify(execFile);
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const RATE = 48000;
const ROOT = path.resolve(__dirname, '..', '..');
const PRIVATE_PULSE = path.join(ROOT, 'scripts', 'private-pulse');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Killed: PulseAudio takes over a second to end on SIGTERM, and these tests
// want nothing of its orderly exit. Waits until it is gone (or a zombie yet
// to be reaped).
function kill(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    return;
  }
  for (let i = 0; i < 200; ++i) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      return;
    }
    if (/^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0])) return;
    spawnSync('sleep', ['0.01']);
  }
}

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
  let pid = Number(/^PID=(\d+)$/m.exec(out)[1]);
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
      // A quarter second kept ahead: a player that keeps less is starved on a
      // loaded machine, and the server plays silence into the signal.
      const player = spawn('pacat', ['--playback', '--raw', '--format=float32le', `--rate=${RATE}`,
        '--channels=2', '--latency-msec=250'], { stdio: ['pipe', 'ignore', 'inherit'] });
      player.stdin.end(Buffer.from(stereo.buffer));
      return new Promise((resolve) => player.on('exit', resolve));
    },
    freeze: () => process.kill(pid, 'SIGSTOP'),
    thaw: () => process.kill(pid, 'SIGCONT'),
    // Stops the server and starts a new one on the same socket.
    restart() {
      kill(pid);
      const again = execFileSync(PRIVATE_PULSE, ['start', dir], { env, encoding: 'utf8' });
      pid = Number(/^PID=(\d+)$/m.exec(again)[1]);
    },
    // The same, leaving the event loop free meanwhile.
    async restartAsync() {
      kill(pid);
      const again = await execFileAsync(PRIVATE_PULSE, ['start', dir], { env, encoding: 'utf8' });
      pid = Number(/^PID=(\d+)$/m.exec(again.stdout)[1]);
    },
    stop() {
      kill(pid);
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

function join(parts) {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// Frames (`options` for frames()) for `seconds` after the first, `interrupt`
// running half a second in. Returns them joined, how many samples after the
// first frame the clock says are due beyond those handed out, how long the
// interruption took, the loss warnings' texts, and what the iterator threw.
async function consume(capture, seconds, interrupt, options = {}, beside = false) {
  const warnings = [];
  const listener = (w) => { if (w.name === 'DrelSamplesLostWarning') warnings.push(w.message); };
  process.on('warning', listener);
  const parts = [];
  let begun = performance.now();
  let tookMs = 0;
  let error = null;
  let besideDone = null;
  try {
    const frames = capture.frames(options);
    parts.push((await frames.next()).value);
    begun = performance.now();
    for (const [until, action] of [[500, interrupt], [seconds * 1000, null]]) {
      while (performance.now() < begun + until) parts.push((await frames.next()).value);
      if (action && beside) {
        besideDone = action(); // the reader reads on meanwhile
      } else if (action) {
        tookMs = performance.now();
        await action();
        tookMs = performance.now() - tookMs;
      }
    }
    await besideDone;
  } catch (e) {
    error = { name: e.name, code: e.code, message: e.message, lostSamples: e.lostSamples };
  }
  const due = ((performance.now() - begun) * RATE) / 1000;
  await sleep(0); // warnings are emitted on the next tick
  process.off('warning', listener);
  const out = join(parts);
  return { out, short: due - (out.length - (parts[0]?.length ?? 0)), tookMs, warnings, error,
           elapsedMs: performance.now() - begun };
}

// tests/support/scripted_drel.c, built once per process.
let scriptedLibrary;
let scriptedRuns = 0;
function buildScripted() {
  if (!scriptedLibrary) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'drel-scripted-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    scriptedLibrary = path.join(dir, 'libscripted_drel.so');
    execFileSync(process.env.CC || 'cc', ['-std=c99', '-shared', '-fPIC', '-I',
      path.join(ROOT, 'include'), path.join(ROOT, 'tests', 'support', 'scripted_drel.c'),
      '-o', scriptedLibrary]);
  }
  return scriptedLibrary;
}

// Runs consume() in a child process whose captures use the stand-in library
// (preloaded, so it takes the place of libdrel), delivering `events`:
// [ms after the start, samples] pairs; sample k of its stream has the value
// k + 1. `scenario`: { seconds, stallMs, options, error } (error: the
// handle's drel_last_error text). Returns consume()'s result, its frames as
// runs() and their length, with the capture's counts, and the stand-in's
// reads as [first value, count] pairs.
function runScripted(events, scenario) {
  const log = path.join(path.dirname(buildScripted()), `reads-${++scriptedRuns}.log`);
  const child = spawnSync(process.execPath,
    ['-e', `require(${JSON.stringify(__filename)}).scriptedChild()`], {
      env: {
        ...process.env,
        LD_PRELOAD: buildScripted(),
        DREL_SCRIPT: events.map(([t, n]) => `${t}:${n}`).join(' '),
        DREL_SCRIPT_ERROR: scenario.error ?? '',
        DREL_SCRIPT_LOG: log,
        DREL_SCENARIO: JSON.stringify(scenario),
      },
      encoding: 'utf8',
      timeout: 60000,
      maxBuffer: 64 << 20,
    });
  if (child.status !== 0) throw new Error(`the scripted child failed: ${child.stderr}`);
  const reads = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean)
    .map((line) => line.split(' ').map(Number));
  fs.rmSync(log);
  return { ...JSON.parse(child.stdout), reads };
}

async function scriptedChild() {
  const { Capture } = require('..');
  const { seconds, stallMs, options } = JSON.parse(process.env.DREL_SCENARIO);
  const capture = await Capture.open();
  const result = await consume(capture, seconds, stallMs ? () => sleep(stallMs) : null, options);
  const { out, ...rest } = result;
  process.stdout.write(JSON.stringify({
    ...rest, runs: runs(out), length: out.length,
    lostSamples: capture.lostSamples, lossEvents: capture.lossEvents,
  }));
  capture.close();
}

// The stand-in's stream (sample k has the value k + 1) as runs of
// [first value, length]; value 0 is silence the module put in.
function runs(samples) {
  const out = [];
  for (const v of samples) {
    const last = out[out.length - 1];
    if (last && (v === 0 ? last[0] === 0 : last[0] !== 0 && v === last[0] + last[1])) last[1] += 1;
    else out.push([v, 1]);
  }
  return out;
}

module.exports = { RATE, startServer, collect, noise, consume, runScripted, scriptedChild, runs };
