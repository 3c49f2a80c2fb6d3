#pragma once

// A reader platform over libnfc: real PN532 (UART or USB serial), PN533-based USB readers and
// ACR122U readers behind the host adapter. A scan polls for ISO14443-A tags at 106 kbps, reports
// the first one it finds, and every command the engine sends becomes one raw frame through the
// reader (easy framing off, CRC added and checked by the reader). Nothing else is ever sent to a
// tag: no presence checks, which would reach a lock as commands.
//
// libnfc blocks, so the reader owns one thread that makes every libnfc call and delivers every
// delegate call and completion. All operations may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/host/reader_platform.h"
#include "tavrix/readers/libnfc/libnfc_driver.h"
#include "tavrix/values/bytes.h"

namespace tavrix::nfc {

namespace detail {
struct ReaderCore;
}

// Codes of the errors the reader reports itself. Failures of libnfc carry libnfc's own
// (negative) error code and its text instead.
namespace errc {
inline constexpr std::int32_t TIME_LIMIT = 1;     // the scan's time limit ran out
inline constexpr std::int32_t SCAN_ENDED = 2;     // the scan has ended (or never began)
inline constexpr std::int32_t NOT_CONNECTED = 3;  // the tag is not this scan's connected tag
inline constexpr std::int32_t SUPERSEDED = 4;     // another scan began on the same reader
inline constexpr std::int32_t READER_CLOSED = 5;  // the reader was destroyed
inline constexpr std::int32_t EMPTY_COMMAND = 6;  // nothing to send
}  // namespace errc

struct LibnfcOptions {
  // libnfc connection string ("pn532_uart:/dev/ttyUSB0", "acr122_usb", "pn53x_usb"); empty for
  // libnfc's default device.
  std::string connstring;
  // How long the host waits for the reader's answer to one raw exchange. Longer than a PN532's
  // own RF time-out (about 51 ms), so that a silent tag is reported by the chip rather than by a
  // host time-out that leaves a late answer on the line.
  std::chrono::milliseconds exchangeTimeout{250};
  // A scan that has not been ended by then ends as if the user had closed it.
  std::chrono::milliseconds scanTimeLimit{60000};
  // The pause between two polls of an empty field; invalidation does not wait for it.
  std::chrono::milliseconds pollInterval{20};
  // What a phone would show in its scanning sheet, for a program that wants to print it: every
  // alert text of a scan until it ends, and the text a scan was ended with. Called on the thread
  // that set the text, one call at a time; do not call back into the reader from them.
  std::function<void(const std::string& text)> showAlert;
  std::function<void(const std::string& text)> showError;
  // What the reader's libnfc calls go to; nullptr for real libnfc (libnfc_driver.h).
  std::shared_ptr<NfcDriver> driver;
};

// A tag a scan of LibnfcReader detected: an ISO14443-A target as the reader selected it.
class LibnfcTag : public DetectedTag {
 public:
  // The tag's UID (4, 7 or 10 bytes), ATQA (2 bytes, as sent by the tag) and SAK.
  virtual const Bytes& uid() const = 0;
  virtual const Bytes& atqa() const = 0;
  virtual std::uint8_t sak() const = 0;
};

class LibnfcReader final : public ReaderPlatform {
 public:
  explicit LibnfcReader(LibnfcOptions options = {});
  // Ends any scan, switches the field off, closes the device and joins the reader's thread.
  // Operations on scans or tags of a destroyed reader complete at once with READER_CLOSED.
  ~LibnfcReader() override;
  LibnfcReader(const LibnfcReader&) = delete;
  LibnfcReader& operator=(const LibnfcReader&) = delete;

  // Opens the device if it is not open (the first scan, or after the reader was lost). A scan
  // after one that saw the chip stop answering or report an error opens the device afresh, and so
  // does a scan that cannot start polling on the handle it has. When it
  // cannot be opened the result carries no scan and a message naming the connection string,
  // libnfc's error and what to check. Blocks for the opening (about 50 ms for a PN532).
  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override;

  // Opens the device now instead of at the first scan. Empty on success (or when it is open),
  // otherwise the same message a failed createSession carries.
  std::string open();
  // libnfc's name of the open device and its connection string; empty while none is open.
  std::string deviceName() const;
  std::string deviceConnstring() const;

  const LibnfcOptions& options() const { return options_; }

  // The connection strings libnfc finds (its configured devices, then an automatic scan unless
  // LIBNFC_AUTO_SCAN=false), at most `max`. Blocks for the scan.
  static std::vector<std::string> listDevices(std::size_t max = 8);
  // libnfc's version text.
  static std::string libnfcVersion();

 private:
  const LibnfcOptions options_;
  std::shared_ptr<detail::ReaderCore> impl_;
};

}  // namespace tavrix::nfc
