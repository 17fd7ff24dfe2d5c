'use strict';
// Pairs drel's capture with microphone frames through the Aligner:
//   node examples/align.js MIC.wav
// MIC.wav stands in for a live microphone at the capture's rate, fed one
// 10 ms frame per 10 ms while something plays; each second prints what the
// aligner believes. The aligned frame is what an echo canceller gets beside
// each microphone frame.
const fs = require('node:fs');
const { WaveFile } = require('wavefile');
const { Aligner, Capture, RING_SAMPLES } = require('..');

const wav = new WaveFile(fs.readFileSync(process.argv[2]));
wav.toBitDepth('32f');
const mic = wav.getSamples(false, Float32Array);
const capture = new Capture();
const aligner = new Aligner(capture.sampleRate);
if (wav.fmt.sampleRate !== capture.sampleRate) {
  throw new Error(`${process.argv[2]} is at ${wav.fmt.sampleRate} Hz, the capture at ${capture.sampleRate}`);
}
capture.start();
const n = aligner.frameLength;
let at = 0;
const timer = setInterval(() => {
  if (at + n > mic.length) {
    clearInterval(timer);
    aligner.close();
    capture.close();
    return;
  }
  aligner.pushReference(capture.read(RING_SAMPLES)); // all that arrived since
  const reference = aligner.process(mic.subarray(at, at + n)); // to the canceller
  at += n;
  if ((at / n) % 100 === 0) {
    const { delayMs, driftPpm, locked } = aligner.status;
    const level = reference.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    console.log(`${at / capture.sampleRate} s: delay ${delayMs.toFixed(1)} ms, ` +
                `drift ${driftPpm.toFixed(1)} ppm, locked ${locked}, reference level ${level.toFixed(3)}`);
  }
}, 10);
