#pragma once

// A reader platform over the PC/SC smart-card service (pcsc-lite on Linux): the contactless
// readers people have on their desks behind the host adapter. A scan waits for a card in the
// chosen reader, reports it, connects to it when asked, and every command the engine sends becomes
// one raw NFC-A frame through the reader, carried one of two ways:
//   - DIRECT_TRANSMIT: the reader's direct transmit to its PN532 chip (InCommunicateThru), the way
//     of the ACR122U family;
//   - TRANSPARENT: the transparent exchange of current CCID contactless readers (a session opened
//     at connection, one transceive data object per frame, closed at the end).
// The reader adds and checks the CRC. Nothing else is ever sent to a tag.
//
// The service's calls block, so the reader owns one thread that makes every call and delivers
// every delegate call and completion. All operations may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/host/reader_platform.h"
#include "tavrix/values/bytes.h"

namespace tavrix::pcsc {

struct PcscApi;

namespace detail {
struct ReaderCore;
}

// Codes of the errors the reader reports itself. Failures of the service carry its own code
// (0x8010xxxx) and a text naming the reader and what to check instead.
namespace errc {
inline constexpr std::int32_t TIME_LIMIT = 1;       // the scan's time limit ran out
inline constexpr std::int32_t SCAN_ENDED = 2;       // the scan has ended (or never began)
inline constexpr std::int32_t NOT_CONNECTED = 3;    // the tag is not this scan's connected tag
inline constexpr std::int32_t SUPERSEDED = 4;       // another scan began on the same reader
inline constexpr std::int32_t READER_CLOSED = 5;    // the reader was destroyed
inline constexpr std::int32_t EMPTY_COMMAND = 6;    // nothing to send
inline constexpr std::int32_t NO_ANSWER = 7;        // the reader says the tag did not answer
inline constexpr std::int32_t BAD_ANSWER = 8;       // the reader's answer makes no sense
inline constexpr std::int32_t TOO_LONG = 9;         // the frame does not fit the reader's command
inline constexpr std::int32_t READER_REFUSED = 10;  // the reader refused the command (status word)
}  // namespace errc

// How raw frames travel through the reader.
enum class ExchangeKind {
  // DIRECT_TRANSMIT for readers named like an ACR122; otherwise TRANSPARENT, or DIRECT_TRANSMIT
  // when the reader refuses to open a transparent session.
  AUTO,
  DIRECT_TRANSMIT,  // class FF direct transmit to a PN532 (InCommunicateThru)
  TRANSPARENT,      // class FF transparent session and transceive data objects
};

struct PcscOptions {
  // The reader: a case-insensitive part of its name ("acr122", "Virtual PCD 00 01"); empty for
  // the first reader the service lists.
  std::string reader;
  ExchangeKind exchange = ExchangeKind::AUTO;
  // How long the reader waits for the tag's answer to one frame (the transparent exchange's
  // timer). The direct transmit uses the chip's own time-out.
  std::chrono::milliseconds exchangeTimeout{250};
  // A scan that has not been ended by then ends as if the user had closed it.
  std::chrono::milliseconds scanTimeLimit{60000};
  // The longest single wait on the service while a scan looks for a card. Any operation on the
  // reader interrupts it at once: the call returns once the wait has returned, and at the latest
  // when the wait would have ended by itself.
  std::chrono::milliseconds statusWait{250};
  // What a phone would show in its scanning sheet (see LibnfcOptions): every alert text of a scan
  // and the text a scan was ended with, on the thread that set it, one call at a time.
  std::function<void(const std::string& text)> showAlert;
  std::function<void(const std::string& text)> showError;
  // The service calls; null for the system's pcsc-lite.
  std::shared_ptr<const PcscApi> api;
};

// A card a scan of PcscReader detected.
class PcscTag : public DetectedTag {
 public:
  // The answer-to-reset the reader made up for the card, and the reader's full name.
  virtual const Bytes& atr() const = 0;
  virtual const std::string& readerName() const = 0;
};

// Whether `atr` is what a contactless reader reports for an ISO14443-A storage tag (no
// ISO14443-4), the only kind that takes the engine's raw frames.
bool isNfcAStorageAtr(const Bytes& atr);

// The command carrying `frame` and the frame's answer in it, for each exchange kind. The parsers
// return the tag's answer, or set `error` (a code from errc and a text).
Bytes directTransmitCommand(const Bytes& frame);
Bytes transparentCommand(const Bytes& frame, std::chrono::milliseconds timeout);
bool parseDirectTransmitAnswer(const std::uint8_t* data, std::size_t length, Bytes& answer,
                               ReaderError& error);
bool parseTransparentAnswer(const std::uint8_t* data, std::size_t length, Bytes& answer,
                            ReaderError& error);
// The answer to opening or closing a transparent session: true when the reader did it.
bool parseTransparentSessionAnswer(const std::uint8_t* data, std::size_t length,
                                   ReaderError& error);

class PcscReader final : public ReaderPlatform {
 public:
  explicit PcscReader(PcscOptions options = {});
  // Ends any scan, disconnects, releases the service and joins the reader's thread. Operations on
  // scans or tags of a destroyed reader complete at once with READER_CLOSED.
  ~PcscReader() override;
  PcscReader(const PcscReader&) = delete;
  PcscReader& operator=(const PcscReader&) = delete;

  // Reaches the service and finds the reader (again at every scan, so a reader plugged in later
  // is found). Without either the result carries no scan and a message naming the service or the
  // reader and what to check.
  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override;

  // Reaches the service and finds the reader now. Empty on success, otherwise the message a
  // failed createSession carries.
  std::string open();
  // The full name of the reader the last open or scan found; empty before.
  std::string readerName() const;

  const PcscOptions& options() const { return options_; }

  // The reader names the service lists (none without the service).
  static std::vector<std::string> listReaders(std::shared_ptr<const PcscApi> api = nullptr);

 private:
  const PcscOptions options_;
  std::shared_ptr<detail::ReaderCore> impl_;
};

}  // namespace tavrix::pcsc
