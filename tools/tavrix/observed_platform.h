#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavrix/host/reader_platform.h"
#include "tavrix/values/bytes.h"

namespace tavrix::cli {

// Hears what passes between the kit and a reader platform. Called on whichever thread the kit
// or the platform is on, so implementations must be thread-safe.
class PlatformObserver {
 public:
  virtual ~PlatformObserver() = default;

  // One raw exchange: the command and either the answer or the platform's error.
  virtual void exchanged(const Bytes& command, const Bytes& answer,
                         const std::optional<ReaderError>& error) = 0;
  // The scanning sheet's new text.
  virtual void sheetText(const std::string& text) = 0;
  // The owner ended the scan, with an error text or without.
  virtual void scanClosed(const std::optional<std::string>& errorText) = 0;
  // The platform could not make a scan.
  virtual void noReader(const std::string& error) = 0;
};

// A reader platform that hands everything to another one and tells an observer about it: every
// raw exchange with a detected tag, every sheet text and every end of a scan. Any owner of a
// ReaderPlatform (the kit's host adapter included) works through it unchanged.
class ObservedPlatform final : public ReaderPlatform {
 public:
  ObservedPlatform(std::shared_ptr<ReaderPlatform> inner,
                   std::shared_ptr<PlatformObserver> observer);

  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override;

 private:
  const std::shared_ptr<ReaderPlatform> inner_;
  const std::shared_ptr<PlatformObserver> observer_;
  std::mutex mutex_;
  // Delegate calls carry the session they concern; the platform's own session must be
  // presented as ours, so ours stays alive for as long as a scan can report.
  std::shared_ptr<TagReaderSession> lastSession_;
};

}  // namespace tavrix::cli
