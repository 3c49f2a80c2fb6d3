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
// Like a real platform it has a thread of its own: every delegate call and every completion is
// delivered from it, one at a time, never from the caller's thread. All operations may be called
// from any thread.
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

  SimulatedReader();
  ~SimulatedReader() override;
  SimulatedReader(const SimulatedReader&) = delete;
  SimulatedReader& operator=(const SimulatedReader&) = delete;

  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override;

  // The field. Bringing a tag in gives the scan that is searching now one detection report; a
  // scan that begins while a tag is in the field gets one report at once. Taking the tag away
  // makes every later exchange with it fail (completion with an error and no answer).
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
  std::vector<std::string> alertMessages() const;  // every sheet text, in order
  std::vector<ScanEnd> scanEnds() const;           // every end of a scan, in order
  std::size_t sessionsCreated() const;
  std::size_t sends() const;  // sends that reached the platform, failed ones included

  // Blocks until the platform thread has delivered everything queued so far (for tests).
  void drain();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrix::sim
