"""Exceptions raised by the package."""

from __future__ import annotations


class TavrixError(Exception):
    """Base of the package's exceptions."""


class InvalidArgumentError(TavrixError, ValueError):
    """The kit rejected an argument; the message is the kit's own (for example
    "Key length must be 16 bytes (128 bits)")."""


class OperationCancelledError(TavrixError):
    """An asynchronous kit operation was cancelled before it finished."""


class LibraryNotFoundError(TavrixError, OSError):
    """``libtavrix.so`` could not be found or loaded."""
