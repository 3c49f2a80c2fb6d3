/*
 * Implements the doubles the adapter's tests watch it through. RecordingHost and RecordingSession
 * append to one shared Log, so host callbacks and sheet or end requests land in the order they are
 * actually made. Log wakes its waiters through a condition variable. ManualTime hands each pause a
 * Waiter whose timer never expires on its own. Only advance, or a cancelled wait, ends it, and
 * only advance marks it passed. WatchedLock sits between the adapter and the simulated lock to
 * record or cut custom-data traffic. The free helpers and HostTest's methods poll or wait with one
 * shared time limit.
 */
#include "tests/host/host_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavrix::testing {
namespace {

// Bounds every wait in this file: Log::waitFor, ManualTime::waitForWaiting and eventually.
constexpr auto kPatience = 30s;

// Wraps the platform's session: sheet texts and end requests are logged before being forwarded,
// and every other call passes straight through.
class RecordingSession final : public TagReaderSession {
 public:
  RecordingSession(std::shared_ptr<TagReaderSession> inner, std::shared_ptr<Log> log,
                   std::function<void()> onEnd)
      : inner_(std::move(inner)), log_(std::move(log)), onEnd_(std::move(onEnd)) {}

  void setAlertMessage(std::string text) override {
    log_->add("sheet " + text);
    inner_->setAlertMessage(std::move(text));
  }
  void beginSession() override { inner_->beginSession(); }
  // Order matters: the log line is written first, then onEnd runs, then the platform gets the
  // call, so an onEnd hook already finds "end" in the log.
  void invalidateSession() override {
    log_->add("end");
    if (onEnd_) {
      onEnd_();
    }
    inner_->invalidateSession();
  }
  void invalidateSessionWithErrorMessage(std::string errorMessage) override {
    log_->add("end " + errorMessage);
    if (onEnd_) {
      onEnd_();
    }
    inner_->invalidateSessionWithErrorMessage(std::move(errorMessage));
  }
  void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) override {
    inner_->connectToTag(std::move(tag), std::move(completion));
  }

 private:
  std::shared_ptr<TagReaderSession> inner_;
  std::shared_ptr<Log> log_;
  std::function<void()> onEnd_;
};

}  // namespace

void Log::add(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Notifies after releasing the mutex, so a woken waitFor can take it at once.
  changed_.notify_all();
}

// Returns a copy, so a caller can keep a snapshot and compare it with a later one.
std::vector<std::string> Log::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

bool Log::contains(const std::string& line) const {
  const std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

// The predicate searches the whole log, so a line added before the wait began satisfies it at
// once; false once kPatience runs out.
bool Log::waitFor(const std::string& line) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  });
}

// The line is logged first, then `after` runs, then the throw. A throwing host therefore still
// leaves its line, and `after` sees it even when the call then fails.
void RecordingHost::record(std::string line) {
  log_->add(line);
  if (after) {
    after(line);
  }
  if (throwing) {
    throw std::runtime_error("host failed");
  }
}

void RecordingHost::discovered(std::string id, bool isNew, std::int32_t rssi) {
  record("discovered " + id + " new=" + (isNew ? "true" : "false") +
         " rssi=" + std::to_string(rssi));
}

void RecordingHost::finished() {
  record("finished");
}

void RecordingHost::charging(std::string res, std::int32_t level) {
  record("charging " + res + " " + std::to_string(level));
}

void RecordingHost::controlling(std::string res, std::int32_t progress, std::string ctrl) {
  record("controlling " + res + " " + std::to_string(progress) + " " + ctrl);
}

void RecordingHost::setKey(std::string res, std::string password) {
  record("setKey " + res + " " + password);
}

// lastData_ is stored before the line is logged, so a test that has seen the customData line reads
// this call's data.
void RecordingHost::customData(std::string res, CustomDataConfig config, DataRef data) {
  {
    const std::lock_guard lock(mutex_);
    lastData_ = data;
  }
  record("customData " + res + " " + std::string(name(config)) + " " +
         (data ? std::to_string(data->length()) : "null"));
}

DataRef RecordingHost::lastData() const {
  const std::lock_guard lock(mutex_);
  return lastData_;
}

// Only a created session is wrapped; a failed creation is returned unchanged.
SessionCreation RecordingPlatform::createSession(
    PollingOption option, std::shared_ptr<TagReaderSessionDelegate> delegate) {
  SessionCreation created = reader_->createSession(option, std::move(delegate));
  if (created.session) {
    created.session = std::make_shared<RecordingSession>(std::move(created.session), log_, onEnd);
  }
  return created;
}

// The executor is kept so that advance can post the timer's expiry onto the context that owns the
// timer.
struct ManualTime::Waiter {
  Waiter(asio::any_io_executor e, std::chrono::milliseconds end)
      : executor(std::move(e)), timer(executor), deadline(end) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::chrono::milliseconds deadline;
  bool passed = false;  // under the ManualTime's mutex
};

PauseFunction ManualTime::pause() {
  return [this](std::chrono::milliseconds d) { return wait(d); };
}

// The deadline is fixed from the clock at the call. For example, with now_ at 0, wait(2000ms) gets
// deadline 2000, and four advance(500ms) calls pass it on the fourth.
asio::awaitable<void> ManualTime::wait(std::chrono::milliseconds d) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    waiter = std::make_shared<Waiter>(executor, now_ + d);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
  }
  changed_.notify_all();
  asio::error_code ignored;
  // The error code is ignored: whether the pause passed is decided by `passed`, not by how the
  // timer's wait ended.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  bool passed = false;
  {
    const std::lock_guard lock(mutex_);
    passed = waiter->passed;
    // The waiter is erased under the lock and waiters are then notified, so waitForWaiting sees
    // the count drop.
    std::erase(waiters_, waiter);
  }
  changed_.notify_all();
  // A wait that ended without advance marking it, as when cancelled, is reported as an aborted
  // operation.
  if (!passed) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

// `passed` is set under the mutex, so waiting() stops counting the pause at once, before its
// coroutine resumes. Re-setting the expiry cancels the pending wait, which then returns normally
// because `passed` is true.
void ManualTime::advance(std::chrono::milliseconds d) {
  const std::lock_guard lock(mutex_);
  now_ += d;
  for (const auto& waiter : waiters_) {
    if (!waiter->passed && waiter->deadline <= now_) {
      waiter->passed = true;
      // The timer belongs to the pause's executor.
      asio::post(waiter->executor,
                 [waiter] { waiter->timer.expires_at(asio::steady_timer::time_point::min()); });
    }
  }
}

// Counts only waiters not yet passed; one that passed but has not resumed is excluded.
std::size_t ManualTime::waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->passed; }));
}

// Waits for exactly `n` unpassed waiters, not at least `n`.
bool ManualTime::waitForWaiting(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] {
    return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                  [](const auto& w) { return !w->passed; })) == n;
  });
}

// A header word write starts a new request and clears the kept words. Each later nine-byte write
// appends its word, and any other exchange ends the request. Once silent_ is set, every exchange
// returns empty bytes and never reaches the lock.
asio::awaitable<Bytes> WatchedLock::transceive(Bytes data) {
  // A word write is 70, four address bytes, four data bytes; the custom-data request starts with
  // the header word 60 00 00 04 and ends with the trigger (60 ...).
  constexpr std::uint8_t kWrite = 0x70;
  bool requestBegins = false;
  {
    const std::lock_guard lock(mutex_);
    const bool write = data.size() == 9 && data[0] == kWrite;
    // Big-endian: bytes 5 to 8 holding 60 00 00 04 give 0x60000004.
    const auto word = [&] {
      return static_cast<std::uint32_t>(data[5]) << 24 | static_cast<std::uint32_t>(data[6]) << 16 |
             static_cast<std::uint32_t>(data[7]) << 8 | data[8];
    };
    if (write && word() == 0x60000004u) {
      inCustomData_ = true;
      requestBegins = true;
      customWords_.clear();
      silent_ = silent_ || silentFromCustomData_;
    } else if (write && inCustomData_) {
      customWords_.push_back(word());
    } else {
      inCustomData_ = false;
    }
    if (silent_) {
      co_return Bytes{};
    }
  }
  // Runs outside the mutex, so the hook may call back into this tag.
  if (requestBegins && onCustomDataRequest) {
    onCustomDataRequest();
  }
  co_return co_await lock_->transceive(std::move(data));
}

Words WatchedLock::customDataWords() const {
  const std::lock_guard lock(mutex_);
  return customWords_;
}

void WatchedLock::silentFromCustomData() {
  const std::lock_guard lock(mutex_);
  silentFromCustomData_ = true;
}

// Polls every 2 ms; false only when the condition still fails after the deadline has passed.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Each search starts just past the previous match, so repeats in `expected` need separate
// occurrences: lines {a, b, a} match {a, a} but not {b, b}.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) {
      return false;
    }
    ++at;
  }
  return true;
}

void HostTest::scanAndTouch() {
  ASSERT_EQ(helper->startScan().status, ScanStatus::STARTED);
  reader->bringIntoField(lock);
}

void HostTest::finishRun(std::size_t pauses) {
  ASSERT_TRUE(time.waitForWaiting(pauses)) << ::testing::PrintToString(log->lines());
  // 2000 ms is enough to pass every waiting pause of up to 2000 ms.
  time.advance(2000ms);
  ASSERT_TRUE(log->waitFor("finished"));
}

std::vector<std::string> HostTest::linesFrom(std::size_t n) const {
  const auto all = log->lines();
  // `n` is clamped to the log's size, so a start beyond the end yields an empty list.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

}  // namespace tavrix::testing
