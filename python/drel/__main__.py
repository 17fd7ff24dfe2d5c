"""python -m drel [-d SECONDS] OUT.wav: records the system output to a WAV file."""

from __future__ import annotations

import argparse
import sys
import wave

import numpy as np

from . import Capture, DrelError


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m drel",
                                     description="Record the system audio output to a WAV file.")
    parser.add_argument("output", help="the WAV file to write (16-bit mono)")
    parser.add_argument("-d", "--duration", type=float, default=5.0,
                        help="seconds to record (default 5)")
    args = parser.parse_args(argv)
    if args.duration <= 0:
        parser.error("the duration must be positive")
    try:
        with Capture() as capture:
            samples = capture.record(args.duration)
            rate = capture.samplerate
    except DrelError as e:
        print(f"drel: {e.message or e} (code {e.code})", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        return 130
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(args.output, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm.tobytes())
    peak = float(np.max(np.abs(samples))) if samples.size else 0.0
    level = 20 * np.log10(peak) if peak > 0 else float("-inf")
    print(f"{args.output}: {samples.size} samples at {rate} Hz ({samples.size / rate:.2f} s), "
          f"peak {level:.1f} dBFS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
