/*
 * Runs every device call and delegate callback of a reader on one worker thread, fed by a queue of
 * jobs. ScanSession methods called from any thread post jobs there. When no job is queued, run()
 * ticks the active scan at the time wakeAt() gives and ends the scan once its deadline passes. A
 * session moves from CREATED to SCANNING, DETECTED and CONNECTED, then ENDED, and begin, connect
 * and send check that state before anything reaches the device. After shutdown closes the queue,
 * run() still runs the jobs already queued, ends every open session with READER_CLOSED and then
 * calls closing().
 */
#include "tavrix/readers/common/threaded_reader.h"

#include <future>

namespace tavrix::readers {

void ScanSession::setAlertMessage(std::string text) {
  // Once an end has been asked for, alerts are dropped; ending_ is atomic because this runs on the
  // caller's thread, not the worker.
  if (!ending_.load()) {
    reader_->showAlert(text);
  }
}

void ScanSession::beginSession() {
  reader_->post([self = shared_from_this()] { self->reader_->begin(self); });
}

void ScanSession::invalidateSession() {
  // Set before the job is queued, so alerts stop at once even while the end still waits in the
  // queue.
  ending_.store(true);
  reader_->post([self = shared_from_this()] { self->reader_->end(self, std::nullopt); });
}

void ScanSession::invalidateSessionWithErrorMessage(std::string errorMessage) {
  // exchange lets the error text go out only for the first end request; a later call still queues
  // end, which returns at once on an ENDED session.
  if (!ending_.exchange(true)) {
    reader_->showError(errorMessage);
  }
  reader_->post([self = shared_from_this()] { self->reader_->end(self, std::nullopt); });
}

void ScanSession::connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) {
  auto job = [self = shared_from_this(), tag = std::move(tag), completion] {
    self->reader_->connect(self, tag, completion);
  };
  // A closed reader drops the job, so the completion is called here, on the caller's thread.
  if (!reader_->post(std::move(job))) {
    completion(ReaderError{errc::READER_CLOSED, "the reader is closed"});
  }
}

void ThreadedReader::start() {
  // The thread holds a shared pointer to the reader, so the reader lives until run() returns.
  worker_ = std::thread([self = shared_from_this()] { self->run(); });
  workerId_ = worker_.get_id();
}

bool ThreadedReader::post(std::function<void()> job) {
  {
    std::unique_lock lock(mutex);
    if (closed_) {
      return false;
    }
    jobs_.push_back(std::move(job));
    // interrupt runs under the lock so that a reader blocked in the device wakes to take the job;
    // notify_one follows once the lock is released.
    interrupt(lock);
  }
  wake.notify_one();
  return true;
}

void ThreadedReader::show(const Hook& hook, const std::string& text) {
  if (hook) {
    // hookMutex_ keeps texts from different threads from overlapping inside the hooks.
    std::lock_guard lock(hookMutex_);
    hook(text);
  }
}

void ThreadedReader::shutdown() {
  {
    std::unique_lock lock(mutex);
    if (closed_) {
      return;
    }
    // From here on post refuses jobs, but the worker still runs every job already queued before it
    // leaves its loop.
    closed_ = true;
    interrupt(lock);
  }
  wake.notify_one();
  // A reader destroyed from one of its own reports cannot wait for its thread; the thread keeps
  // the reader alive and ends after that report.
  if (onWorker()) {
    worker_.detach();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

std::string ThreadedReader::callOnWorker(const std::function<std::string()>& call,
                                         const std::string& closedText) {
  // On the worker itself, posting and then waiting would never finish, so the call runs directly.
  if (onWorker()) {
    return call();
  }
  std::promise<std::string> done;
  auto result = done.get_future();
  // The job refers to locals of this frame; once posted it always runs, because run() empties the
  // queue before it ends, and result.get() waits for it.
  if (!post([&done, &call] { done.set_value(call()); })) {
    return closedText;
  }
  return result.get();
}

SessionCreation ThreadedReader::createSession(PollingOption option,
                                              std::shared_ptr<TagReaderSessionDelegate> delegate) {
  if (option != PollingOption::ISO14443) {
    return {nullptr, "The " + settings_.noun + " can only poll for ISO14443 tags."};
  }
  if (!delegate) {
    return {nullptr, "A scan needs a delegate."};
  }
  auto session = std::make_shared<ScanSession>(shared_from_this(), std::move(delegate));
  const std::string failure = callOnWorker(
      [this, &session] {
        std::string text = prepare();
        if (text.empty()) {
          sessions.push_back(session);
        }
        return text;
      },
      "The " + settings_.noun + " is closed.");
  if (!failure.empty()) {
    return {nullptr, failure};
  }
  return {session, {}};
}

ThreadedReader::Clock::time_point ThreadedReader::wakeAt() const {
  // With no active scan, the worker sleeps until work is queued.
  return active ? deadline : Clock::time_point::max();
}

void ThreadedReader::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex);
      const auto ready = [this] { return workQueued(); };
      if (!ready()) {
        // Work already due runs without a timed wait, which would still put the thread to sleep
        // until the timer fires.
        const auto until = wakeAt();
        if (until == Clock::time_point::max()) {
          wake.wait(lock, ready);
        } else if (Clock::now() < until) {
          wake.wait_until(lock, until, ready);
        }
      }
      // Jobs come first; closing is honoured only once the queue is empty, and with neither the
      // thread falls through to tick().
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (closed_) {
        break;
      }
    }
    if (job) {
      job();
    } else {
      tick();
    }
  }
  // Every scan still open hears of its end before the device goes.
  for (const auto& s : std::vector(sessions)) {
    end(s, ReaderError{errc::READER_CLOSED, "the reader is closed"});
  }
  closing();
}

void ThreadedReader::tick() {
  if (!active) {
    return;
  }
  // The deadline is checked before looking, so a scan past its time limit ends without another
  // device look.
  if (Clock::now() >= deadline) {
    end(active, ReaderError{errc::TIME_LIMIT, "the scan's time limit ran out"});
    return;
  }
  look();
}

void ThreadedReader::begin(const std::shared_ptr<ScanSession>& s) {
  // Only a CREATED session can begin; a repeated beginSession, or one after the end, does nothing.
  if (s->state_ != ScanSession::State::CREATED) {
    return;
  }
  // One scan uses the reader at a time: the newer one ends the older with SUPERSEDED.
  if (active) {
    end(active, ReaderError{errc::SUPERSEDED, "another scan began"});
  }
  // A failed start ends the new scan with that error; it never becomes active.
  if (auto error = startScan()) {
    end(s, std::move(error));
    return;
  }
  s->state_ = ScanSession::State::SCANNING;
  active = s;
  const auto now = Clock::now();
  // Example: with a 60 s limit, a scan begun at t ends with TIME_LIMIT at the first tick at or
  // after t + 60 s.
  deadline = now + settings_.scanTimeLimit;
  scanStarted(now);
  if (auto* d = s->delegate()) {
    d->tagReaderSessionDidBecomeActive(*s);
  }
}

// `s` is taken by value: callers pass `active`, which this resets.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void ThreadedReader::end(std::shared_ptr<ScanSession> s, std::optional<ReaderError> error) {
  // Ending twice does nothing, so a session ended by the worker and then by its own invalidation
  // reports once.
  if (s->state_ == ScanSession::State::ENDED) {
    return;
  }
  s->state_ = ScanSession::State::ENDED;
  // Also set for ends the worker decides itself (time limit, superseded), so later alerts are
  // dropped there too.
  s->ending_.store(true);
  s->detected_.reset();
  if (active == s) {
    active.reset();
    scanEnded();
  }
  std::erase(sessions, s);
  // takeDelegate moves the delegate out, so no later call on this session reaches it.
  if (const auto d = s->takeDelegate()) {
    d->tagReaderSessionDidInvalidateWithError(*s, std::move(error));
  }
}

void ThreadedReader::detected(const std::shared_ptr<DetectedTag>& tag) {
  // The copy keeps the session alive if the delegate ends it during the callback.
  const auto s = active;
  s->state_ = ScanSession::State::DETECTED;
  s->detected_ = tag;
  if (auto* d = s->delegate()) {
    d->tagReaderSessionDidDetectTags(*s, {tag});
  }
}

std::optional<ReaderError> ThreadedReader::connectTag(ScanSession& /*s*/) {
  return std::nullopt;
}

void ThreadedReader::connect(const std::shared_ptr<ScanSession>& s,
                             const std::shared_ptr<DetectedTag>& tag,
                             const TagReaderSession::ConnectCompletion& completion) {
  // A session that never began or has ended holds no detected tag.
  if (s->state_ == ScanSession::State::ENDED || s->state_ == ScanSession::State::CREATED) {
    completion(ReaderError{errc::SCAN_ENDED, "the scan has ended"});
    return;
  }
  // Only the very tag object this scan last detected may connect.
  if (tag == nullptr || tag != s->detected_) {
    completion(ReaderError{errc::NOT_CONNECTED, "not a tag this scan detected"});
    return;
  }
  if (auto error = connectTag(*s)) {
    completion(std::move(error));
    return;
  }
  s->state_ = ScanSession::State::CONNECTED;
  completion(std::nullopt);
}

void ThreadedReader::send(std::weak_ptr<ScanSession> session, std::shared_ptr<DetectedTag> tag,
                          DataRef command, const DetectedTag::SendCompletion& completion) {
  auto job = [self = shared_from_this(), session = std::move(session), tag = std::move(tag),
              command = std::move(command), completion] {
    // The tag holds its session weakly, so a session already freed gives SCAN_ENDED.
    const auto s = session.lock();
    if (!s || s->state_ == ScanSession::State::ENDED) {
      completion(nullptr, ReaderError{errc::SCAN_ENDED, "the scan has ended"});
      return;
    }
    // State, tag identity and the device's own view must all agree before a frame goes out.
    if (s->state_ != ScanSession::State::CONNECTED || s->detected_ != tag ||
        !self->tagConnected()) {
      completion(nullptr, ReaderError{errc::NOT_CONNECTED, "the tag is not connected"});
      return;
    }
    if (!command || command->length() == 0) {
      completion(nullptr, ReaderError{errc::EMPTY_COMMAND, "empty command"});
      return;
    }
    self->exchange(*command, completion);
  };
  if (!post(std::move(job))) {
    completion(nullptr, ReaderError{errc::READER_CLOSED, "the reader is closed"});
  }
}

}  // namespace tavrix::readers
