#pragma once

// The reader platform underneath the host adapter: a scan object, its delegate, the tags a scan
// detects, and the platform's data object. The adapter relies on these effects and nothing more,
// so a reader on any operating system (or a simulated one) fits behind them.
//
// Threads: a platform delivers every delegate call and every completion on a thread of its own,
// never on the thread that called it, and never two of them at once for one scan. A completion is
// called exactly once. Implementations must not call back into the caller from inside a call the
// caller made (no re-entrancy), so the adapter may hold its own locks while calling a platform.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrix/values/bytes.h"

namespace tavrix {

// The platform's immutable data object: bytes shared by reference, so that "the same object" can
// be handed back to whoever passed it.
class PlatformData {
 public:
  // A new object holding a copy of `length` bytes at `bytes` (none when `length` is 0).
  static std::shared_ptr<const PlatformData> dataWithBytes(const std::uint8_t* bytes,
                                                           std::size_t length) {
    return std::shared_ptr<const PlatformData>(
        new PlatformData(length == 0 ? Bytes{} : Bytes(bytes, bytes + length)));
  }

  std::size_t length() const { return bytes_.size(); }
  // nullptr for an empty object.
  const std::uint8_t* bytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }

 private:
  explicit PlatformData(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

using DataRef = std::shared_ptr<const PlatformData>;

// An error the platform reports with a completion or with the end of a scan.
struct ReaderError {
  std::int32_t code = 0;
  std::string message;
};

// What a scan looks for.
enum class PollingOption : std::uint32_t { ISO14443 = 1 };

// One object a scan reported. The adapter tests what it is before using it.
class DetectedTag {
 public:
  using SendCompletion = std::function<void(DataRef answer, std::optional<ReaderError> error)>;

  virtual ~DetectedTag() = default;

  // Whether the object is a tag at all.
  virtual bool conformsToNFCTag() const = 0;
  // Whether it is a tag of the MIFARE family, which takes raw NFC-A commands.
  virtual bool conformsToMiFareTag() const = 0;

  // One raw NFC-A command to a connected tag; the completion is called once with the answer or
  // none, and an error or none.
  virtual void sendMiFareCommand(DataRef command, SendCompletion completion) = 0;
};

class TagReaderSession;

// Receives a scan's reports, on the platform's thread.
class TagReaderSessionDelegate {
 public:
  virtual ~TagReaderSessionDelegate() = default;

  virtual void tagReaderSessionDidBecomeActive(TagReaderSession& session) = 0;
  // The scan has ended, for whatever reason: the owner's invalidate, the user closing the
  // platform's sheet, the platform's time limit, a platform error.
  virtual void tagReaderSessionDidInvalidateWithError(TagReaderSession& session,
                                                      std::optional<ReaderError> error) = 0;
  // Elements may be nullptr (nothing usable in that place).
  virtual void tagReaderSessionDidDetectTags(TagReaderSession& session,
                                             std::vector<std::shared_ptr<DetectedTag>> tags) = 0;
};

// One scan. The platform keeps its delegate until it has reported the end of the scan.
class TagReaderSession {
 public:
  using ConnectCompletion = std::function<void(std::optional<ReaderError> error)>;

  virtual ~TagReaderSession() = default;

  // The text of the platform's scanning sheet until replaced.
  virtual void setAlertMessage(std::string text) = 0;
  // Starts searching; detections and the end are reported to the delegate.
  virtual void beginSession() = 0;
  // Ends the scan; the delegate then hears of the end. Ending an ended scan does nothing.
  virtual void invalidateSession() = 0;
  // Ends the scan showing `errorMessage`; the delegate then hears of the end.
  virtual void invalidateSessionWithErrorMessage(std::string errorMessage) = 0;
  // Connects a tag this scan reported; the completion is called once.
  virtual void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) = 0;
};

// A scan, or why none could be made (no reader, a device that cannot be opened).
struct SessionCreation {
  std::shared_ptr<TagReaderSession> session;  // nullptr when creation failed
  std::string error;                          // what went wrong, for the host
};

// The reader platform: makes scans. Implementations are safe to call from any thread.
class ReaderPlatform {
 public:
  virtual ~ReaderPlatform() = default;

  virtual SessionCreation createSession(PollingOption option,
                                        std::shared_ptr<TagReaderSessionDelegate> delegate) = 0;
};

}  // namespace tavrix
