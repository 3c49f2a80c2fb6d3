#pragma once

// What every reader platform over a blocking device interface shares: the one thread that makes
// every device call and delivers every delegate call and completion, the queue of work for it,
// the scans (their states, the tag each detected, the scan using the reader) and the checks an
// operation on a scan or a tag passes before it reaches the device. A reader derives from
// ThreadedReader and keeps only its device calls: how a scan starts, looks for a tag, connects
// to it and exchanges a frame with it.
//
// Fields marked "worker" are touched only on the reader's thread; the others only under `mutex`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrix/host/reader_platform.h"

namespace tavrix::readers {

// The codes of the errors the shared part reports; every reader's own errc starts with these.
namespace errc {
inline constexpr std::int32_t TIME_LIMIT = 1;
inline constexpr std::int32_t SCAN_ENDED = 2;
inline constexpr std::int32_t NOT_CONNECTED = 3;
inline constexpr std::int32_t SUPERSEDED = 4;
inline constexpr std::int32_t READER_CLOSED = 5;
inline constexpr std::int32_t EMPTY_COMMAND = 6;
// Whether a reader's codes for these, in this order, are these.
constexpr bool same(std::int32_t timeLimit, std::int32_t scanEnded, std::int32_t notConnected,
                    std::int32_t superseded, std::int32_t readerClosed, std::int32_t emptyCommand) {
  return timeLimit == TIME_LIMIT && scanEnded == SCAN_ENDED && notConnected == NOT_CONNECTED &&
         superseded == SUPERSEDED && readerClosed == READER_CLOSED && emptyCommand == EMPTY_COMMAND;
}
}  // namespace errc

class ThreadedReader;

// One scan of a ThreadedReader.
class ScanSession final : public TagReaderSession,
                          public std::enable_shared_from_this<ScanSession> {
 public:
  enum class State { CREATED, SCANNING, DETECTED, CONNECTED, ENDED };

  ScanSession(std::shared_ptr<ThreadedReader> reader,
              std::shared_ptr<TagReaderSessionDelegate> delegate)
      : reader_(std::move(reader)), delegate_(std::move(delegate)) {}

  // The texts go out on the caller's thread, so that a printing program sees them in the order
  // they were set, interleaved rightly with whatever else the caller prints.
  void setAlertMessage(std::string text) override;
  void beginSession() override;
  void invalidateSession() override;
  void invalidateSessionWithErrorMessage(std::string errorMessage) override;
  void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) override;

  std::atomic<bool> ending_{false};  // the scan has ended or its end was asked for

  // worker
  State state_ = State::CREATED;
  std::shared_ptr<DetectedTag> detected_;

  std::shared_ptr<TagReaderSessionDelegate> takeDelegate() { return std::move(delegate_); }
  TagReaderSessionDelegate* delegate() const { return delegate_.get(); }

 private:
  std::shared_ptr<ThreadedReader> reader_;
  std::shared_ptr<TagReaderSessionDelegate> delegate_;
};

class ThreadedReader : public std::enable_shared_from_this<ThreadedReader> {
 public:
  using Clock = std::chrono::steady_clock;
  using Hook = std::function<void(const std::string& text)>;

  struct Settings {
    std::string noun;  // how messages to the program name the reader ("NFC reader")
    std::chrono::milliseconds scanTimeLimit;
    Hook showAlert;
    Hook showError;
  };

  explicit ThreadedReader(Settings settings) : settings_(std::move(settings)) {}
  virtual ~ThreadedReader() = default;
  ThreadedReader(const ThreadedReader&) = delete;
  ThreadedReader& operator=(const ThreadedReader&) = delete;

  // Starts the reader's thread; once, right after construction.
  void start();
  // Ends every scan, closes the device and joins the thread (or, called on the thread itself,
  // lets it end after the current report).
  void shutdown();
  bool onWorker() const { return std::this_thread::get_id() == workerId_; }

  // Queues `job` for the reader's thread; false (and `job` dropped) once the reader is closed.
  bool post(std::function<void()> job);
  // Runs `call` on the reader's thread and returns its result (`closedText` when it cannot).
  std::string callOnWorker(const std::function<std::string()>& call, const std::string& closedText);

  // What the reader's createSession does: opens the device (prepare()) and enrols the scan.
  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate);
  // One text at a time to the program's hooks.
  void showAlert(const std::string& text) { show(settings_.showAlert, text); }
  void showError(const std::string& text) { show(settings_.showError, text); }

  // Worker: the session operations after they reached the thread.
  void begin(const std::shared_ptr<ScanSession>& s);
  void end(std::shared_ptr<ScanSession> s, std::optional<ReaderError> error);
  void connect(const std::shared_ptr<ScanSession>& s, const std::shared_ptr<DetectedTag>& tag,
               const TagReaderSession::ConnectCompletion& completion);
  // Any thread: a tag's exchange, queued for the reader's thread.
  void send(std::weak_ptr<ScanSession> session, std::shared_ptr<DetectedTag> tag, DataRef command,
            const DetectedTag::SendCompletion& completion);

  std::mutex mutex;
  std::condition_variable wake;

 protected:
  // Worker: the active scan found `tag`, which it reports to its delegate.
  void detected(const std::shared_ptr<DetectedTag>& tag);

  // Worker: reaches the device (opening it if needed); empty, or the message for the program.
  virtual std::string prepare() = 0;
  // Worker: makes the device look for a tag for a new scan; an error ends the scan.
  virtual std::optional<ReaderError> startScan() = 0;
  // Worker: the scan started at `now` now uses the reader.
  virtual void scanStarted(Clock::time_point now) = 0;
  // Worker: the active scan ended: the tag loses its power.
  virtual void scanEnded() = 0;
  // Under `mutex`, on the worker: when the thread must next look at the device, with no work
  // queued (max() for never). The default: the active scan's time limit.
  virtual Clock::time_point wakeAt() const;
  // Worker, when wakeAt() has come and no work is queued: the active scan looks for a tag.
  virtual void look() = 0;
  // Under `lock` (on `mutex`), on the thread that queued work or closed the reader: a reader
  // blocked in the device wakes. It may wait on `lock` until the device call has returned.
  virtual void interrupt(std::unique_lock<std::mutex>& /*lock*/) {}
  // Worker: connects to the detected tag of `s` (nothing to do for most readers).
  virtual std::optional<ReaderError> connectTag(ScanSession& s);
  // Worker: whether the connected tag can still take frames.
  virtual bool tagConnected() const { return true; }
  // Worker: one frame of a connected tag, `command` not empty.
  virtual void exchange(const PlatformData& command,
                        const DetectedTag::SendCompletion& completion) = 0;
  // Worker, at the end of the thread: closes the device.
  virtual void closing() = 0;

  // worker
  std::vector<std::shared_ptr<ScanSession>> sessions;  // every scan not yet ended, kept alive
  std::shared_ptr<ScanSession> active;                 // the scan using the reader
  Clock::time_point deadline;                          // the active scan's time limit

  // Under `mutex`: work waits for the thread, or the reader is closing.
  bool workQueued() const { return closed_ || !jobs_.empty(); }

 private:
  void run();
  void tick();
  void show(const Hook& hook, const std::string& text);

  const Settings settings_;
  std::mutex hookMutex_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;  // no new jobs; the worker ends once the queue is empty
  std::thread worker_;
  std::thread::id workerId_;  // set before any other thread sees the reader
};

// A tag a scan of a ThreadedReader detected, with the reader's public tag interface `PublicTag`.
template <class PublicTag>
class ScanTag : public PublicTag, public std::enable_shared_from_this<ScanTag<PublicTag>> {
 public:
  ScanTag(std::shared_ptr<ThreadedReader> reader, std::weak_ptr<ScanSession> session)
      : reader_(std::move(reader)), session_(std::move(session)) {}

  void sendMiFareCommand(DataRef command, DetectedTag::SendCompletion completion) final {
    reader_->send(session_, this->shared_from_this(), std::move(command), completion);
  }

 private:
  std::shared_ptr<ThreadedReader> reader_;
  std::weak_ptr<ScanSession> session_;
};

}  // namespace tavrix::readers
