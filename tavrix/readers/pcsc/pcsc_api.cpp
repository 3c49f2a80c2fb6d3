/*
 * Builds the table of service calls that forwards each PcscApi entry to the pcsc-lite function of
 * the same name. The arguments the table does not expose are passed as null: the reserved pointers
 * when establishing a context, the reader groups when listing, and the received protocol header on
 * a transmit.
 */
#include "tavrix/readers/pcsc/pcsc_api.h"

namespace tavrix::pcsc {

std::shared_ptr<const PcscApi> PcscApi::system() {
  // A function-local static, so the table is built once, on the first call, and every later call
  // returns the same shared pointer.
  static const auto table = [] {
    auto t = std::make_shared<PcscApi>();
    t->establishContext = [](DWORD scope, SCARDCONTEXT* context) {
      return SCardEstablishContext(scope, nullptr, nullptr, context);
    };
    t->releaseContext = [](SCARDCONTEXT context) { return SCardReleaseContext(context); };
    t->listReaders = [](SCARDCONTEXT context, char* names, DWORD* length) {
      return SCardListReaders(context, nullptr, names, length);
    };
    t->getStatusChange = [](SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                            DWORD count) {
      return SCardGetStatusChange(context, timeoutMs, states, count);
    };
    t->cancel = [](SCARDCONTEXT context) { return SCardCancel(context); };
    t->connect = [](SCARDCONTEXT context, const char* reader, DWORD shareMode,
                    DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) {
      return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    };
    t->disconnect = [](SCARDHANDLE card, DWORD disposition) {
      return SCardDisconnect(card, disposition);
    };
    t->transmit = [](SCARDHANDLE card, DWORD protocol, const BYTE* command, DWORD commandLength,
                     BYTE* answer, DWORD* answerLength) {
      // Any protocol value other than T0 is sent with the T1 header.
      const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
      return SCardTransmit(card, pci, command, commandLength, nullptr, answer, answerLength);
    };
    return std::shared_ptr<const PcscApi>(std::move(t));
  }();
  return table;
}

}  // namespace tavrix::pcsc
