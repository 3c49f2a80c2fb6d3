"""The PC/SC reader: contactless readers through the smart-card service (pcscd)."""

from __future__ import annotations

import ctypes

from tavrix import _capi as C
from tavrix.errors import TavrixError
from tavrix.host import ReaderPlatform


def _pcsc() -> ctypes.CDLL:
    lib = C.lib()
    if getattr(lib, "TAVRIXPcscReader_new", None) is None:
        raise TavrixError("this libtavrix was built without the PC/SC reader")
    return lib


class PcscReader(ReaderPlatform):
    """A PC/SC reader whose name contains ``name`` (case-insensitive; empty for the first
    reader). The service and the reader are looked up at every scan, or now by ``open()``, which
    raises ``TavrixError`` saying why there is none."""

    def __init__(self, name: str = "") -> None:
        lib = _pcsc()
        self._platform = C.new_handle(lib.TAVRIXPcscReader_new, C.c_text(name))
        self._own(lib.TAVRIXReaderPlatform_free, self._platform)

    def open(self) -> None:
        C.call(_pcsc().TAVRIXPcscReader_open, self.platform_handle)

    @staticmethod
    def list_readers() -> list[str]:
        """The reader names the service lists."""
        text = C.read_text(_pcsc().TAVRIXPcscReader_listReaders)
        return [line for line in text.splitlines() if line]
