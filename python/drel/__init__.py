"""drel: the computer's whole system audio output as mono float32 samples.

The capture is meant as the far-end reference of an acoustic echo canceller:
the host pulls the newest samples at its own pace.

>>> import drel
>>> with drel.Capture() as capture:
...     for frame in capture.frames(frame_ms=10):   # 480 samples at 48 kHz
...         ...

The work is done by the C library (libdrel); this package adds NumPy arrays,
a context manager, an iterator of frames on the library's time line (samples
a stalled reader lost become silence and a drel.SamplesLostWarning), and
exceptions.
"""

from ._align import Aligner
from ._capture import RING_SAMPLES, Capture
from ._errors import (
    DrelError,
    FailedError,
    IllegalOperationError,
    InvalidArgumentError,
    SamplesLostError,
    SamplesLostWarning,
    UnsupportedOSError,
)

__all__ = [
    "Aligner",
    "RING_SAMPLES",
    "Capture",
    "DrelError",
    "FailedError",
    "IllegalOperationError",
    "InvalidArgumentError",
    "SamplesLostError",
    "SamplesLostWarning",
    "UnsupportedOSError",
]
__version__ = "0.1.0"
