#!/usr/bin/env node
// Records five seconds of the system audio output to a WAV file (32-bit
// float, mono; written by the wavefile package) and prints the rate and
// level.  Usage: node examples/record.js [out.wav]
'use strict';
const fs = require('node:fs');
const { WaveFile } = require('wavefile');
const { Capture } = require('..');

async function main() {
  const file = process.argv[2] || 'capture.wav';
  const capture = new Capture();
  const seconds = 5;
  const total = seconds * capture.sampleRate;
  const samples = new Float32Array(total);
  let done = 0;
  try {
    for await (const frame of capture.frames({ frameMs: 10 })) {
      samples.set(frame.subarray(0, Math.min(frame.length, total - done)), done);
      done += frame.length;
      if (done >= total) break;
    }
  } finally {
    capture.close();
  }
  let peak = 0;
  let sum = 0;
  for (const s of samples) {
    peak = Math.max(peak, Math.abs(s));
    sum += s * s;
  }
  const db = (x) => (x > 0 ? (20 * Math.log10(x)).toFixed(1) : '-inf');
  const wav = new WaveFile();
  wav.fromScratch(1, capture.sampleRate, '32f', samples);
  fs.writeFileSync(file, wav.toBuffer());
  console.log(`${file}: ${seconds} s at ${capture.sampleRate} Hz, peak ${db(peak)} dBFS, ` +
              `RMS ${db(Math.sqrt(sum / total))} dBFS`);
}

main().catch((e) => {
  console.error(`drel: ${e.message}${e.code !== undefined ? ` (code ${e.code})` : ''}`);
  process.exit(1);
});
