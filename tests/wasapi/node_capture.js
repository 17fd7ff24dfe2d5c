'use strict';
// The Node.js module on Windows, run by Windows' own node.exe under Wine
// (scripts/check-windows): it loads, a capture starts, reads and stops, and
// what the runner plays into the audio server arrives bit for bit.
//
//   node node_capture.js MODULE_DIR PLAY_DIR RESULT_FILE
//
// The runner's player takes PLAY_DIR/play.raw (stereo float32, 48 kHz) and
// removes it once played. Findings go to RESULT_FILE: Windows' node.exe
// cannot write to a pipe under Wine.
const fs = require('node:fs');
const path = require('node:path');

const [moduleDir, playDir, resultFile] = process.argv.slice(2);
const RATE = 48000;

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// 1.5 s of noise whose every value a float32 holds exactly, distinct enough
// that only the right offset matches.
function testSignal(n) {
  const out = new Float32Array(n);
  let x = 12345;
  for (let i = 0; i < n; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = ((x >>> 8) / 16777216 - 0.5) * 0.5;
  }
  return out;
}

function requestPlay(signal) {
  const stereo = new Float32Array(signal.length * 2);
  for (let i = 0; i < signal.length; ++i) stereo[2 * i] = stereo[2 * i + 1] = signal[i];
  const target = path.join(playDir, 'play.raw');
  fs.writeFileSync(`${target}.tmp`, Buffer.from(stereo.buffer));
  fs.renameSync(`${target}.tmp`, target);
}

function main() {
  const { Capture } = require(moduleDir);
  const capture = new Capture();
  if (capture.sampleRate !== RATE) return `rate ${capture.sampleRate}, not ${RATE}`;
  const startedAt = process.hrtime.bigint();
  capture.startSync(); // this check blocks its event loop while it reads
  const ms = () => Number(process.hrtime.bigint() - startedAt) / 1e6;
  const chunk = new Float32Array(32768);
  const parts = [];
  while (parts.length === 0 && ms() < 3000) {
    const n = capture.readInto(chunk);
    if (n > 0) parts.push(chunk.slice(0, n));
    pause(1);
  }
  const firstData = ms();
  if (parts.length === 0) return 'no data within 3 s of start';
  const signal = testSignal((RATE * 3) / 2);
  requestPlay(signal);
  const until = ms() + 4000;
  while (ms() < until) {
    const n = capture.readInto(chunk);
    if (n > 0) parts.push(chunk.slice(0, n));
    pause(5);
  }
  capture.stop();
  capture.close();
  if (fs.existsSync(path.join(playDir, 'play.raw'))) return 'the runner did not play the signal';

  const total = parts.reduce((sum, p) => sum + p.length, 0);
  const captured = new Float32Array(total);
  let at = 0;
  for (const p of parts) {
    captured.set(p, at);
    at += p.length;
  }
  // The signal's place: where its first 32 samples match exactly.
  let lag = -1;
  for (let i = 0; lag < 0 && i + signal.length <= captured.length; ++i) {
    let j = 0;
    while (j < 32 && captured[i + j] === signal[j]) ++j;
    if (j === 32) lag = i;
  }
  if (lag < 0) return `the signal never arrived whole (${total} samples captured)`;
  let differing = 0;
  for (let i = 0; i < signal.length; ++i) differing += captured[lag + i] !== signal[i];
  const summary = `node ${process.version} (Node-API ${process.versions.napi}); first data ` +
    `${firstData.toFixed(1)} ms after start; found at ${((1000 * lag) / RATE).toFixed(1)} ms; ` +
    `${differing} of ${signal.length} samples differ`;
  return differing === 0 ? { ok: summary } : summary;
}

let outcome;
try {
  outcome = main();
} catch (e) {
  outcome = `threw ${e && e.stack ? e.stack : e}`;
}
const ok = typeof outcome === 'object';
fs.writeFileSync(resultFile, `${ok ? 'ok' : 'FAILED'}: ${ok ? outcome.ok : outcome}\n`);
process.exitCode = ok ? 0 : 1;
