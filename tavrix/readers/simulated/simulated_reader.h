#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/host/reader_platform.h"
#include "tavrix/taglink/nfc_tag.h"

namespace tavrix::sim {

// A reader platform in software. Its scans "see" whatever tag (normally a SimulatedLock) a test
// or program has brought into the field, and it can be told to misbehave the ways real readers
// and phones do. It records every sheet text and every end of a scan, so tests can assert them.
//
// Like a real platform it has a thread of its own (one per reader): every delegate call and every
// completion is delivered from it, one at a time, never from the caller's thread. All operations
// may be called from any thread. The destructor drops what was still queued and joins that
// thread: nothing is delivered once it has returned, and scans and tags that outlive the reader
// complete nothing. Run on the platform thread itself (the last reference let go in a delegate
// call or a completion), it lets the thread go instead: the delivery under way finishes, nothing
// after it is delivered, and the thread ends.
class SimulatedReader final : public ReaderPlatform {
 public:
  // How the next detection report of a scan looks.
  enum class Detection {
    NORMAL,      // the tag in the field
    TWO_TAGS,    // the tag in the field, then a second tag that is not a MIFARE-family tag
    EMPTY,       // an empty report
    NON_TAG,     // one object that is not a tag at all
    NON_MIFARE,  // the tag in the field reports as a tag outside the MIFARE family
  };

  // Who ended a scan.
  enum class EndedBy { OWNER, USER, TIME_LIMIT };

  struct ScanEnd {
    EndedBy by = EndedBy::OWNER;
    std::optional<std::string> errorMessage;  // the text the owner ended the scan with
  };

  // Codes of the errors this platform reports, with the end of a scan or with a completion.
  struct Errors {
    static constexpr std::int32_t TAG_LOST = 100;       // the tag left the field, or did not answer
    static constexpr std::int32_t NOT_SUPPORTED = 102;  // not a (MIFARE-family) tag of this scan
    static constexpr std::int32_t NOT_CONNECTED = 104;  // a send to a tag never connected
    static constexpr std::int32_t USER_CANCELED = 200;  // the user closed the sheet
    static constexpr std::int32_t TIME_LIMIT = 201;     // the platform's time limit ran out
    static constexpr std::int32_t ENDED_WITH_MESSAGE = 202;  // the owner ended it with a text
    static constexpr std::int32_t SESSION_ENDED = 203;       // connect or send after the end
  };

  SimulatedReader();
  ~SimulatedReader() override;
  SimulatedReader(const SimulatedReader&) = delete;
  SimulatedReader& operator=(const SimulatedReader&) = delete;

  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override;

  // The field. A scan searches from its begin until it has connected a tag. Bringing a tag in
  // gives the scan that is searching now one detection report; a scan that begins while a tag is
  // in the field gets one report at once. Taking the tag away makes every later exchange with it
  // fail (completion with an error and no answer), even once it is back: a new contact needs a
  // new connection.
  void bringIntoField(std::shared_ptr<NFCTag> tag);
  void takeAway();

  // Scripted trouble.
  // Scan creation fails with `message` while set (no reader).
  void setNoReader(std::optional<std::string> message);
  // Applies to the next detection report only.
  void setNextDetection(Detection detection);
  // The next connection completes with this error.
  void failNextConnection(ReaderError error);
  // The `n`-th send (from 1, counted over the reader's life) completes with this error and no
  // answer; later sends work again (unless the tag is away).
  void failSendAt(std::size_t n, ReaderError error);
  // The user closes the sheet / the platform's time limit runs out: the open scan ends.
  void userCloses();
  void expireTimeLimit();

  // Records.
  // Every sheet text set while its scan was open, in order (an ended scan has no sheet to show it).
  std::vector<std::string> alertMessages() const;
  std::vector<ScanEnd> scanEnds() const;  // every end of a scan, in order
  std::size_t sessionsCreated() const;
  std::size_t sends() const;  // sends that reached the platform, failed ones included
  // Delegate calls and completions that threw. A real platform would go down with them; this one
  // goes on with the next delivery, so a test can assert the count is 0 instead of crashing.
  std::size_t escapedExceptions() const;

  // Blocks until the platform thread has delivered everything queued so far, and whatever that
  // queued in turn, so the platform is idle (for tests). Callable from any thread but the platform
  // thread itself, where it could only wait for itself: there it throws std::logic_error.
  void drain();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrix::sim
