"""Pairs drel's capture with microphone frames through drel.Aligner.

    python3 align_with_capture.py MIC.wav

Plays nothing itself: run it while something plays, with MIC.wav standing in
for a live microphone at the capture's rate (mono 16-bit PCM), fed one 10 ms
frame per 10 ms. Each second it prints what the aligner believes; the
aligned reference is what an echo canceller would get beside each frame.
"""

import sys
import time
import wave

import numpy as np

import drel


def main(path: str) -> None:
    with wave.open(path, "rb") as w:
        mic = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
        mic_rate = w.getframerate()
    with drel.Capture() as capture, drel.Aligner(capture.samplerate) as aligner:
        if mic_rate != capture.samplerate:
            sys.exit(f"{path} is at {mic_rate} Hz, the capture at {capture.samplerate} Hz")
        n = aligner.frame_length
        drel_ring = 32768  # asking for the whole ring never discards a sample
        for k, at in enumerate(range(0, len(mic) - n + 1, n)):
            time.sleep(0.01)  # a live microphone delivers a frame every 10 ms
            aligner.push_reference(capture.read(drel_ring))  # all that arrived since
            reference = aligner.process(mic[at:at + n])  # hand both to the canceller
            if k % 100 == 99:
                print(f"{(k + 1) / 100:4.0f} s: delay {aligner.delay_ms:.1f} ms, "
                      f"drift {aligner.drift_ppm:+.1f} ppm, locked {aligner.locked}, "
                      f"reference level {float(np.abs(reference).max()):.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
