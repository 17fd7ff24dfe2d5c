'use strict';
// A private PulseAudio server per test, and helpers to play into it and to
// take frames from a capture.
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const RATE = 48000;
const PRIVATE_PULSE = path.resolve(__dirname, '..', '..', 'scripts', 'private-pulse');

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

module.exports = { RATE, startServer, collect, noise };
