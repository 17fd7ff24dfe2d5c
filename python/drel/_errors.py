"""The library's result codes as exceptions."""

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
        The library's own text for the failure (may be empty).
    """

    def __init__(self, code: int, message: str = ""):
        self.code = code
        self.message = message
        super().__init__(f"{message or 'drel call failed'} (code {code})")


class UnsupportedOSError(DrelError):
    """The system cannot capture its output (``DREL_ERR_UNSUPPORTED_OS``, macOS < 14.2)."""


class IllegalOperationError(DrelError):
    """The platform refused the capture (``DREL_ERR_ILLEGAL_OPERATION``)."""


class FailedError(DrelError):
    """Any other failure (``DREL_ERR_FAILED``); the message says what failed."""


class InvalidArgumentError(DrelError):
    """The library rejected an argument (``DREL_ERR_INVALID_ARGUMENT``)."""


_BY_CODE = {
    ERR_UNSUPPORTED_OS: UnsupportedOSError,
    ERR_ILLEGAL_OPERATION: IllegalOperationError,
    ERR_FAILED: FailedError,
    ERR_INVALID_ARGUMENT: InvalidArgumentError,
}


def error_for(code: int, message: str = "") -> DrelError:
    """The exception for a negative result code."""
    return _BY_CODE.get(code, DrelError)(code, message)
