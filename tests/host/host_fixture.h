#pragma once

// What the adapter's tests watch it through: one log that the host's callbacks and the sheet
// (every text shown, every end of a scan asked for) write into in the order they happen, a pause
// on a clock the test moves, and a tag that lets a test see or cut the mailbox traffic.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include "tavrix/host/ios_nfc_callbacks.h"
#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/reader_platform.h"
#include "tavrix/readers/simulated/simulated_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/workflow/pause.h"

namespace tavrix::testing {

using namespace std::chrono_literals;

// Lines written from any thread; tests wait for the one they expect.
class Log {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  // Waits up to 10 s for `line`; false if it did not come.
  bool waitFor(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Writes "discovered <id> new=<bool> rssi=<n>", "finished", "charging OK 25",
// "controlling OK 50 UNLOCK", "setKey OK <password>", "customData OK READ <n>|null".
class RecordingHost final : public IOSNFCCallbacks {
 public:
  explicit RecordingHost(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void discovered(std::string id, bool isNew, std::int32_t rssi) override;
  void finished() override;
  void charging(std::string res, std::int32_t level) override;
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override;
  void setKey(std::string res, std::string password) override;
  void customData(std::string res, CustomDataConfig config, DataRef data) override;

  DataRef lastData() const;

  // Runs after each call has been logged (under no lock of the adapter).
  std::function<void(const std::string& line)> after;
  // Every callback throws after logging.
  bool throwing = false;

 private:
  void record(std::string line);

  std::shared_ptr<Log> log_;
  mutable std::mutex mutex_;
  DataRef lastData_;
};

// The simulated reader, with every sheet text ("sheet <text>") and every end of a scan the
// adapter asks for ("end", "end <text>") written into the log as the calls are made.
class RecordingPlatform final : public ReaderPlatform {
 public:
  RecordingPlatform(std::shared_ptr<sim::SimulatedReader> reader, std::shared_ptr<Log> log)
      : reader_(std::move(reader)), log_(std::move(log)) {}

  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override;

  // Runs inside every end of a scan the adapter asks for, before the platform gets it.
  std::function<void()> onEnd;

 private:
  std::shared_ptr<sim::SimulatedReader> reader_;
  std::shared_ptr<Log> log_;
};

// A pause that passes only when the test moves time on. Cancellable like a timer.
class ManualTime {
 public:
  ManualTime() = default;
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  PauseFunction pause();
  // Moves the clock; every pause whose end has come passes.
  void advance(std::chrono::milliseconds d);
  // Pauses under way now.
  std::size_t waiting() const;
  // Waits up to 10 s for `n` pauses to be under way.
  bool waitForWaiting(std::size_t n) const;

 private:
  struct Waiter;
  asio::awaitable<void> wait(std::chrono::milliseconds d);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A simulated lock whose mailbox traffic a test can watch: it keeps the data words of the last
// custom-data request, and can be told to stop answering from the custom-data request on.
class WatchedLock final : public NFCTag {
 public:
  explicit WatchedLock(sim::LockConfig config = {})
      : lock_(std::make_shared<sim::SimulatedLock>(std::move(config))) {}

  asio::awaitable<Bytes> transceive(Bytes data) override;

  sim::SimulatedLock& lock() { return *lock_; }
  Words customDataWords() const;
  void silentFromCustomData();
  // Runs (under no lock) when the custom-data request begins, before the lock gets it.
  std::function<void()> onCustomDataRequest;

 private:
  std::shared_ptr<sim::SimulatedLock> lock_;
  mutable std::mutex mutex_;
  bool silentFromCustomData_ = false;
  bool silent_ = false;
  bool inCustomData_ = false;
  Words customWords_;
};

// Waits up to 10 s for `condition`.
bool eventually(const std::function<bool()>& condition);

// Whether `expected` appears in `lines` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);

// One adapter over the simulated reader, on the test's clock, with one simulated lock at hand.
class HostTest : public ::testing::Test {
 protected:
  void useLock(sim::LockConfig config) { lock = std::make_shared<WatchedLock>(std::move(config)); }

  // Opens a scan and brings the lock into its field.
  void scanAndTouch();

  // Waits for the run's final pause (beside `pauses` - 1 re-arm waits), lets them pass and waits
  // for the end of the run.
  void finishRun(std::size_t pauses = 1);

  // Everything logged after the first `n` lines.
  std::vector<std::string> linesFrom(std::size_t n) const;

  ManualTime time;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<sim::SimulatedReader> reader = std::make_shared<sim::SimulatedReader>();
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>(reader, log);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(log);
  std::shared_ptr<WatchedLock> lock = std::make_shared<WatchedLock>();
  std::unique_ptr<IOSNFCHelper> helper =
      std::make_unique<IOSNFCHelper>(host, platform, IOSNFCHelperOptions{{}, time.pause()});
};

}  // namespace tavrix::testing
