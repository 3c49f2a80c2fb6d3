#pragma once

// The smart-card service calls the PC/SC reader makes, as a table. The default table calls
// pcsc-lite; a test or a fuzz target hands in its own to play a reader and its card in process.
// Every entry has the signature and the return codes of the service call of the same name.

#include <winscard.h>

#include <functional>
#include <memory>

namespace tavrix::pcsc {

struct PcscApi {
  std::function<LONG(DWORD scope, SCARDCONTEXT* context)> establishContext;
  std::function<LONG(SCARDCONTEXT context)> releaseContext;
  // The reader names as a multi-string (each name ends in a 0, an empty name ends the list).
  // With `names` null only `length` is set; otherwise `length` holds the room and gets the size.
  std::function<LONG(SCARDCONTEXT context, char* names, DWORD* length)> listReaders;
  std::function<LONG(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count)>
      getStatusChange;
  // Makes a getStatusChange blocked on `context` in another thread return SCARD_E_CANCELLED.
  std::function<LONG(SCARDCONTEXT context)> cancel;
  std::function<LONG(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                     DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol)>
      connect;
  std::function<LONG(SCARDHANDLE card, DWORD disposition)> disconnect;
  std::function<LONG(SCARDHANDLE card, DWORD protocol, const BYTE* command, DWORD commandLength,
                     BYTE* answer, DWORD* answerLength)>
      transmit;

  // The table of the system's pcsc-lite.
  static std::shared_ptr<const PcscApi> system();
};

}  // namespace tavrix::pcsc
