"""python -m drel [-d SECONDS] OUT.wav: records the system output to a WAV file."""

from __future__ import annotations

import argparse
import math
import sys
import wave

import numpy as np

from . import Capture, DrelError

ZERO_WARNING_SECONDS = 3


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m drel",
                                     description="Record the system audio output to a WAV file.")
    parser.add_argument("output", help="the WAV file to write (16-bit mono)")
    parser.add_argument("-d", "--duration", type=float, default=5.0,
                        help="seconds to record (default 5)")
    args = parser.parse_args(argv)
    if not math.isfinite(args.duration) or args.duration <= 0:
        parser.error(f"the duration must be a positive number of seconds, not {args.duration}")
    try:
        with Capture() as capture:
            samples = capture.record(args.duration)
            rate = capture.samplerate
    except DrelError as e:
        print(f"drel: {e}", file=sys.stderr)
        return 3
    except (ValueError, MemoryError) as e:
        print(f"drel: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(args.output, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm.tobytes())
    first = samples[:ZERO_WARNING_SECONDS * rate]
    if first.size and not np.any(first):
        # macOS gives exact zeros, and no error, without the permission.
        print(f"warning: the first {first.size / rate:.0f} s are nothing but exact zeros. "
              "Nothing may be playing; on macOS it is what a missing System Audio Recording "
              "permission gives. It belongs to the app that runs Python (the terminal, from a "
              "command line): allow it under System Settings > Privacy & Security > "
              "Screen & System Audio Recording.", file=sys.stderr)
    peak = float(np.max(np.abs(samples))) if samples.size else 0.0
    level = 20 * np.log10(peak) if peak > 0 else float("-inf")
    print(f"{args.output}: {samples.size} samples at {rate} Hz ({samples.size / rate:.2f} s), "
          f"peak {level:.1f} dBFS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
