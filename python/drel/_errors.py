"""The library's result codes as exceptions, and the warning for lost samples."""

from __future__ import annotations

OK = 0
ERR_UNSUPPORTED_OS = -1
ERR_ILLEGAL_OPERATION = -2
ERR_FAILED = -4
ERR_INVALID_ARGUMENT = -6


class DrelError(Exception):
    """A call of the drel library failed.

    Attributes
    ----------
    code : int
        The library's negative result code (``DREL_ERR_*``).
    message : str
        The library's own text for the failure (may be empty); on Linux it
        ends with what the audio server calls the error.
    """

    def __init__(self, code: int, message: str = ""):
        self.code = code
        self.message = message
        super().__init__(f"{message or 'drel call failed'} (code {code})")

    def __reduce__(self):  # pickled (multiprocessing) with its code and message
        return (type(self), (self.code, self.message))


class UnsupportedOSError(DrelError):
    """The system cannot capture its output (``DREL_ERR_UNSUPPORTED_OS``, macOS < 14.2)."""


class IllegalOperationError(DrelError):
    """The platform refused the capture (``DREL_ERR_ILLEGAL_OPERATION``)."""


class FailedError(DrelError):
    """Any other failure (``DREL_ERR_FAILED``); the message says what failed."""


class InvalidArgumentError(DrelError):
    """The library rejected an argument (``DREL_ERR_INVALID_ARGUMENT``)."""


class SamplesLostWarning(RuntimeWarning):
    """Samples were lost between two reads of :meth:`drel.Capture.frames`: the
    consumer fell a whole ring behind, and the library dropped the oldest.

    Issued once per loss, with how much was lost and what took its place.
    ``warnings.simplefilter("error", drel.SamplesLostWarning)`` makes it an
    exception; ``frames(on_loss="raise")`` raises :class:`SamplesLostError`.
    """


class SamplesLostError(RuntimeError):
    """``frames(on_loss="raise")`` found samples lost; ``lost_samples`` says how many."""

    def __init__(self, lost_samples: int, message: str):
        self.lost_samples = lost_samples
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.lost_samples, self.args[0]))


_BY_CODE = {
    ERR_UNSUPPORTED_OS: UnsupportedOSError,
    ERR_ILLEGAL_OPERATION: IllegalOperationError,
    ERR_FAILED: FailedError,
    ERR_INVALID_ARGUMENT: InvalidArgumentError,
}


def error_for(code: int, message: str = "") -> DrelError:
    """The exception for a negative result code."""
    return _BY_CODE.get(code, DrelError)(code, message)
