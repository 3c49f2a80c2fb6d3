"""Tags: the one raw exchange with a lock's tag front end.

An ``NFCTag`` is a handle the kit can exchange with: a simulated lock's tag, or a tag the host
implements in Python by subclassing ``HostTag`` (or handing it a function).

A host tag's ``transceive`` runs on one of the runtime's host-call threads, never on the threads
that run the kit's own work: it may block for as long as the exchange takes (relaying to another
tag, waiting on a serial line, calling the blocking ``DeviceManager`` functions), and any number
of host tags may do so at once without starving the kit. Exchanges with one tag come one at a
time.
"""

from __future__ import annotations

import ctypes
import weakref
from typing import Any, Callable, Optional

from tavrix import _capi as C
from tavrix import _ops
from tavrix._runtime import Finalizable, Registry, trampoline


class NFCTag(Finalizable):
    """A tag handle of the C library. Freed by ``close()``, a ``with`` block, or collection;
    an operation already running on it keeps working (the kit holds its own reference)."""

    _what = "tag"
    _handle: int

    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._own(_free_tag, handle)

    @property
    def handle(self) -> int:
        if self.closed:
            raise ValueError("the tag is closed")
        return self._handle

    def _exchange(self, command: bytes) -> tuple[_ops.Start, tuple[Any, ...]]:
        if not isinstance(command, (bytes, bytearray, memoryview)):
            raise TypeError(f"a command must be bytes, not {type(command).__name__}")
        data = bytes(command)
        buf = C.byte_buffer(data)
        return (lambda user, op: C.lib().TAVRIXNFCTag_transceive(
            self._handle, buf, len(data), _ops.BYTES, user, op)), (self,)

    def transceive(self, command: bytes) -> bytes:
        """One raw exchange: the tag's answer, ``b""`` for a failed exchange. Raises
        ``TavrixError`` when the tag reported an error."""
        answer: bytes = _ops.run_blocking(*self._exchange(command))
        return answer

    async def transceive_async(self, command: bytes) -> bytes:
        answer: bytes = await _ops.run_async(*self._exchange(command))
        return answer


def _free_tag(handle: int) -> None:
    C.lib().TAVRIXNFCTag_free(handle)


_host_tags: Registry["weakref.ref[HostTag]"] = Registry()


class HostTag(NFCTag):
    """A tag implemented in Python. Override ``transceive`` or pass a function
    ``transceive(command: bytes) -> bytes``; it is called on a host-call thread for every
    exchange, one exchange at a time, and may block there (forwarding to another tag, a serial
    line). Return the tag's answer (``b""`` for a failed exchange) or raise: the exception is
    reported through ``sys.unraisablehook`` and the exchange fails. Once ``close()`` has
    returned it is not called again, and exchanges still waiting for it fail."""

    # At exit, freed before the objects it may relay to.
    _exit_order = 1

    def __init__(self, transceive: Optional[Callable[[bytes], bytes]] = None) -> None:
        self._function = transceive
        token = _host_tags.add(weakref.ref(self))
        try:
            handle = C.new_handle(C.lib().TAVRIXNFCTag_new, _TRANSCEIVE, ctypes.c_void_p(token))
        except BaseException:
            _host_tags.pop(token)
            raise
        self._handle = handle
        self._own(_free_host_tag, handle, token)

    def transceive(self, command: bytes) -> bytes:
        if self._function is None:
            raise NotImplementedError("HostTag needs a transceive function or an override")
        return self._function(command)


def _free_host_tag(handle: int, token: int) -> None:
    C.lib().TAVRIXNFCTag_free(handle)
    # After the free the kit calls the function no more: the token can go.
    _host_tags.pop(token)


def _answer(completion: int, answer: bytes) -> None:
    C.lib().TAVRIXCompletion_bytes(completion, C.byte_buffer(answer), len(answer))


def _transceive(user: Optional[int], data: Any, size: int, completion: int) -> None:
    ref = _host_tags.get(user)
    tag = ref() if ref is not None else None
    if tag is None:
        C.lib().TAVRIXCompletion_fail(completion, b"the tag was closed")
        return
    command = C.as_bytes(data, size)
    try:
        answer = tag.transceive(command)
        if not isinstance(answer, (bytes, bytearray, memoryview)):
            raise TypeError(
                f"transceive must return bytes, not {type(answer).__name__}")
    except BaseException as e:
        C.lib().TAVRIXCompletion_fail(completion, str(e).encode("utf-8", "replace"))
        raise  # reported by ctypes through sys.unraisablehook
    _answer(completion, bytes(answer))


_TRANSCEIVE = C.TransceiveFn(trampoline(_transceive))


def tag_of(t: Any) -> NFCTag:
    """The ``NFCTag`` of an ``NFCTag`` or of anything with a ``tag`` attribute holding one (a
    ``SimulatedLock``)."""
    if isinstance(t, NFCTag):
        return t
    inner = getattr(t, "tag", None)
    if isinstance(inner, NFCTag):
        return inner
    raise TypeError(f"expected an NFCTag or a SimulatedLock, got {type(t).__name__}")


def tag_handle(t: Any) -> int:
    """The tag handle of ``t`` (see ``tag_of``); use it inside ``hold(tag_of(t))``."""
    return tag_of(t)._handle
