#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "tavrix/host/reader_platform.h"
#include "tavrix/readers/simulated/platform_thread.h"
#include "tavrix/readers/simulated/simulated_reader.h"
#include "tavrix/taglink/nfc_tag.h"

namespace tavrix::sim::detail {

class SimSession;

// Everything a SimulatedReader, its scans and the tags they report share. One mutex guards all of
// it; delegate calls and completions are queued under it (so they keep the order of the calls
// that caused them) and run on the platform thread without it.
class ReaderCore : public std::enable_shared_from_this<ReaderCore> {
 public:
  using Detection = SimulatedReader::Detection;
  using EndedBy = SimulatedReader::EndedBy;
  using ScanEnd = SimulatedReader::ScanEnd;
  // Work to queue. Declared before the lock it is filled under, so that work the stopped platform
  // refuses (and the delegates it holds) is destroyed after the lock is released.
  using Outbox = std::vector<PlatformThread::Task>;

  ReaderCore() = default;
  virtual ~ReaderCore() = default;
  ReaderCore(const ReaderCore&) = delete;
  ReaderCore& operator=(const ReaderCore&) = delete;

  SessionCreation createSession(std::shared_ptr<TagReaderSessionDelegate> delegate);
  void bringIntoField(std::shared_ptr<NFCTag> tag);
  void takeAway();
  void setNoReader(std::optional<std::string> message);
  void setNextDetection(Detection detection);
  void failNextConnection(ReaderError error);
  void failSendAt(std::size_t n, ReaderError error);
  void endOpenScans(EndedBy by);

  std::vector<std::string> alertMessages() const;
  std::vector<ScanEnd> scanEnds() const;
  std::size_t sessionsCreated() const;
  std::size_t sends() const;
  std::size_t escapedExceptions() const { return thread_.escapedExceptions(); }
  void drain() { thread_.drain(); }

  // Stops the platform thread and lets go of every delegate still held, so that nothing is
  // delivered afterwards and no scan keeps its owner alive through its delegate.
  void shutDown();

 private:
  friend class SimSession;
  friend class SimTag;

  // Callers hold mutex_.
  void reportDetection(const std::shared_ptr<SimSession>& session, Outbox& out);
  void post(Outbox& out) { thread_.post(out); }

  mutable std::mutex mutex_;
  std::shared_ptr<NFCTag> fieldTag_;
  // Counts every change of the field, so a tag reported before a change is known to be gone.
  std::uint64_t fieldGeneration_ = 0;
  std::optional<std::string> noReader_;
  Detection nextDetection_ = Detection::NORMAL;
  std::optional<ReaderError> nextConnectionError_;
  std::map<std::size_t, ReaderError> sendFailures_;
  std::size_t sends_ = 0;
  std::size_t sessionsCreated_ = 0;
  std::vector<std::string> alertMessages_;
  std::vector<ScanEnd> scanEnds_;
  // Scans that have not ended yet.
  std::vector<std::weak_ptr<SimSession>> openSessions_;
  // Where a tag's exchange runs, on the platform thread, one at a time.
  asio::io_context exchanges_;
  PlatformThread thread_;
};

}  // namespace tavrix::sim::detail
