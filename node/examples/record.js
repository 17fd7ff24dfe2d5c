#!/usr/bin/env node
// Records five seconds of the system audio output to a WAV file (32-bit
// float, mono) and prints the rate, the level and any loss.
// Usage: node examples/record.js [out.wav]
'use strict';
const fs = require('node:fs');
const { Capture } = require('drel');

// A WAV file of mono float32 samples: the 44-byte header, then the data.
function wav(samples, rate) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.byteLength, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); // fmt chunk size
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(1, 22); // channels
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28); // bytes per second
  header.writeUInt16LE(4, 32); // bytes per frame
  header.writeUInt16LE(32, 34); // bits per sample
  header.write('data', 36);
  header.writeUInt32LE(samples.byteLength, 40);
  return Buffer.concat([header, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength)]);
}

async function main() {
  const file = process.argv[2] || 'capture.wav';
  const seconds = 5;
  const capture = await Capture.open();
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
  // macOS gives exact zeros, and no error, without the permission.
  if (samples.subarray(0, 3 * capture.sampleRate).every((s) => s === 0)) {
    console.error('warning: the first 3 s are nothing but exact zeros. Nothing may be ' +
                  'playing; on macOS it is what a missing System Audio Recording permission ' +
                  'gives. It belongs to the app that runs Node (the terminal, from a command ' +
                  'line): allow it under System Settings > Privacy & Security > Screen & ' +
                  'System Audio Recording.');
  }
  const db = (x) => (x > 0 ? (20 * Math.log10(x)).toFixed(1) : '-inf');
  fs.writeFileSync(file, wav(samples, capture.sampleRate));
  console.log(`${file}: ${seconds} s at ${capture.sampleRate} Hz, peak ${db(peak)} dBFS, ` +
              `RMS ${db(Math.sqrt(sum / total))} dBFS, ${capture.lostSamples} samples lost`);
}

main().catch((e) => {
  console.error(`drel: ${e.message}${e.code !== undefined ? ` (${e.code})` : ''}`);
  process.exit(1);
});
