#include "tavrix/readers/libnfc/libnfc_reader.h"

#include "tavrix/readers/libnfc/libnfc_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace tavrix::nfc {

namespace detail {
// Real libnfc, in libnfc_driver.cpp.
std::vector<std::string> listLibnfcDevices(std::size_t max);
std::string libnfcVersionText();
}  // namespace detail

namespace {

namespace lerr = libnfc_error;

// libnfc keeps a connection string in a buffer of this size, its terminator included.
constexpr std::size_t kConnstringBuffer = 1024;

using Clock = std::chrono::steady_clock;

constexpr const char* kWhatToCheck =
    "Check that the reader is plugged in and listed by `nfc-list`, that the connection string "
    "names it (for example pn532_uart:/dev/ttyUSB0 or acr122_usb), that you may read and write "
    "the device (serial readers: membership of the `dialout` group; USB readers: a udev rule or "
    "root), and that no other program holds it (an ACR122 is claimed by a running pcscd: stop "
    "pcscd.socket and pcscd).";

std::string describeConnstring(const std::string& connstring) {
  return connstring.empty() ? "libnfc's default device" : "\"" + connstring + "\"";
}

// libnfc says nothing about why nfc_open failed, so look at the one thing we can check
// ourselves: the device file of a serial reader.
std::string serialDiagnosis(const std::string& connstring) {
  const auto colon = connstring.find(':');
  if (colon == std::string::npos) {
    return {};
  }
  std::string path = connstring.substr(colon + 1);
  path = path.substr(0, path.find(':'));
  if (path.empty() || path.front() != '/') {
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return " " + path + " does not exist.";
  }
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    return " You may not read and write " + path + " (add yourself to its group, usually " +
           "`dialout`, and log in again).";
  }
  return {};
}

// Errors after which the device is gone rather than the tag.
bool deviceIsLost(int code) {
  return code == lerr::IO_ERROR || code == lerr::NO_SUCH_DEVICE || code == lerr::ABORTED;
}

// Errors of a chip that stopped answering the host, reset itself or lost track of its own state.
// The device is still there, but its handle may never work again (a chip that reset waits for a
// wake-up that only opening sends): the next scan opens it afresh.
bool chipIsSuspect(int code) {
  return code == lerr::TIMED_OUT || code == lerr::CHIP || code == lerr::SOFTWARE;
}

ReaderError libnfcError(const NfcDevice* dev, int code, const std::string& what) {
  std::string text = what;
  if (dev != nullptr) {
    text += ": ";
    text += dev->lastError();
  }
  return ReaderError{code, text};
}

class Tag;
class Session;

}  // namespace

// Everything below the public objects. Fields marked "worker" are touched only on the reader's
// thread; the others only under `mutex`.
struct detail::ReaderCore : std::enable_shared_from_this<ReaderCore> {
  explicit ReaderCore(LibnfcOptions o)
      : options(std::move(o)), driver(options.driver ? options.driver : libnfcDriver()) {}

  const LibnfcOptions options;
  const std::shared_ptr<NfcDriver> driver;

  std::mutex mutex;
  std::mutex hookMutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool closed = false;  // no new jobs; the worker ends once the queue is empty
  std::thread worker;
  std::thread::id workerId;    // set before any other thread sees the core
  std::string openName;        // for deviceName(), under mutex
  std::string openConnstring;  // for deviceConnstring(), under mutex

  // worker
  std::unique_ptr<NfcDevice> dev;
  bool suspect = false;  // the device answered with a chip error or not at all since it opened
  std::vector<std::shared_ptr<Session>> sessions;  // every scan not yet ended, kept alive
  std::shared_ptr<Session> active;                 // the scan using the field
  bool polling = false;
  Clock::time_point nextPoll;
  Clock::time_point deadline;

  void start() {
    worker = std::thread([self = shared_from_this()] { self->run(); });
    workerId = worker.get_id();
  }

  bool onWorker() const { return std::this_thread::get_id() == workerId; }

  // Queues `job` for the reader's thread; false (and `job` dropped) once the reader is closed.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (closed) {
        return false;
      }
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }

  // One text at a time to the program's hooks.
  void show(const std::function<void(const std::string&)>& hook, const std::string& text) {
    if (hook) {
      std::lock_guard lock(hookMutex);
      hook(text);
    }
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex);
      if (closed) {
        return;
      }
      closed = true;
    }
    wake.notify_one();
    // A reader destroyed from one of its own reports cannot wait for its thread; the thread keeps
    // the core alive and ends after that report.
    if (onWorker()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }

  void run();
  void tick();
  void poll();
  std::string openDevice();
  void closeDevice();
  // What every failed libnfc call does: a lost device closes now, a suspect one at the next scan.
  void failed(int code);
  int startPolling();
  void readerLost(const ReaderError& error);
  void begin(const std::shared_ptr<Session>& s);
  void end(std::shared_ptr<Session> s, std::optional<ReaderError> error);
};

namespace {

class Tag final : public LibnfcTag, public std::enable_shared_from_this<Tag> {
 public:
  Tag(std::shared_ptr<detail::ReaderCore> impl, std::weak_ptr<Session> session, Bytes uid,
      Bytes atqa, std::uint8_t sak)
      : impl_(std::move(impl)),
        session_(std::move(session)),
        uid_(std::move(uid)),
        atqa_(std::move(atqa)),
        sak_(sak) {}

  const Bytes& uid() const override { return uid_; }
  const Bytes& atqa() const override { return atqa_; }
  std::uint8_t sak() const override { return sak_; }

  bool conformsToNFCTag() const override { return true; }
  // Every ISO14443-A target takes raw NFC-A frames, and a scan reports nothing else.
  bool conformsToMiFareTag() const override { return true; }

  void sendMiFareCommand(DataRef command, SendCompletion completion) override;

 private:
  std::shared_ptr<detail::ReaderCore> impl_;
  std::weak_ptr<Session> session_;
  const Bytes uid_;
  const Bytes atqa_;
  const std::uint8_t sak_;
};

class Session final : public TagReaderSession, public std::enable_shared_from_this<Session> {
 public:
  enum class State { CREATED, SCANNING, DETECTED, CONNECTED, ENDED };

  Session(std::shared_ptr<detail::ReaderCore> impl,
          std::shared_ptr<TagReaderSessionDelegate> delegate)
      : impl_(std::move(impl)), delegate_(std::move(delegate)) {}

  // The texts go out on the caller's thread, so that a printing program sees them in the order
  // they were set, interleaved rightly with whatever else the caller prints.
  void setAlertMessage(std::string text) override {
    if (!ending_.load()) {
      impl_->show(impl_->options.showAlert, text);
    }
  }

  void beginSession() override {
    impl_->post([self = shared_from_this()] { self->impl_->begin(self); });
  }

  void invalidateSession() override {
    ending_.store(true);
    impl_->post([self = shared_from_this()] { self->impl_->end(self, std::nullopt); });
  }

  void invalidateSessionWithErrorMessage(std::string errorMessage) override {
    if (!ending_.exchange(true)) {
      impl_->show(impl_->options.showError, errorMessage);
    }
    impl_->post([self = shared_from_this()] { self->impl_->end(self, std::nullopt); });
  }

  void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) override {
    auto job = [self = shared_from_this(), tag = std::move(tag), completion]() mutable {
      if (self->state_ == State::ENDED || self->state_ == State::CREATED) {
        completion(ReaderError{errc::SCAN_ENDED, "the scan has ended"});
        return;
      }
      // The reader selected the tag when it found it; connecting sends nothing more.
      auto* t = dynamic_cast<Tag*>(tag.get());
      if (t == nullptr || t != self->detected_.get()) {
        completion(ReaderError{errc::NOT_CONNECTED, "not a tag this scan detected"});
        return;
      }
      self->state_ = State::CONNECTED;
      completion(std::nullopt);
    };
    if (!impl_->post(job)) {
      completion(ReaderError{errc::READER_CLOSED, "the reader is closed"});
    }
  }

  std::atomic<bool> ending_{false};  // the scan has ended or its end was asked for

  // worker
  State state_ = State::CREATED;
  std::shared_ptr<Tag> detected_;

  std::shared_ptr<TagReaderSessionDelegate> takeDelegate() { return std::move(delegate_); }
  TagReaderSessionDelegate* delegate() const { return delegate_.get(); }

 private:
  std::shared_ptr<detail::ReaderCore> impl_;
  std::shared_ptr<TagReaderSessionDelegate> delegate_;
};

void Tag::sendMiFareCommand(DataRef command, SendCompletion completion) {
  auto job = [impl = impl_, session = session_, self = shared_from_this(),
              command = std::move(command), completion]() mutable {
    const auto s = session.lock();
    if (!s || s->state_ == Session::State::ENDED) {
      completion(nullptr, ReaderError{errc::SCAN_ENDED, "the scan has ended"});
      return;
    }
    if (s->state_ != Session::State::CONNECTED || s->detected_ != self) {
      completion(nullptr, ReaderError{errc::NOT_CONNECTED, "the tag is not connected"});
      return;
    }
    if (!command || command->length() == 0) {
      completion(nullptr, ReaderError{errc::EMPTY_COMMAND, "empty command"});
      return;
    }
    // A PN53x frame holds at most 264 bytes of data; the reader's own errors report anything
    // that does not fit.
    std::array<std::uint8_t, 264> rx{};
    const int n = impl->dev->transceive(command->bytes(), command->length(), rx.data(), rx.size(),
                                        static_cast<int>(impl->options.exchangeTimeout.count()));
    if (n < 0) {
      const ReaderError error = libnfcError(impl->dev.get(), n, "exchange failed");
      completion(nullptr, error);
      impl->failed(n);
      if (deviceIsLost(n)) {
        impl->readerLost(error);
      }
      return;
    }
    if (static_cast<std::size_t>(n) > rx.size()) {
      completion(nullptr, ReaderError{lerr::ANSWER_OVERFLOW,
                                      "exchange failed: the reader claimed a longer answer than "
                                      "it can hold"});
      impl->failed(lerr::SOFTWARE);
      return;
    }
    completion(PlatformData::dataWithBytes(rx.data(), static_cast<std::size_t>(n)), std::nullopt);
  };
  if (!impl_->post(std::move(job))) {
    completion(nullptr, ReaderError{errc::READER_CLOSED, "the reader is closed"});
  }
}

}  // namespace

void detail::ReaderCore::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex);
      const auto ready = [this] { return closed || !jobs.empty(); };
      if (active) {
        // A poll already due runs without a timed wait, which would still put the thread to
        // sleep until the timer fires.
        const auto until = polling ? std::min(deadline, nextPoll) : deadline;
        if (Clock::now() < until) {
          wake.wait_until(lock, until, ready);
        }
      } else {
        wake.wait(lock, ready);
      }
      if (!jobs.empty()) {
        job = std::move(jobs.front());
        jobs.pop_front();
      } else if (closed) {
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
  closeDevice();
}

void detail::ReaderCore::tick() {
  if (!active) {
    return;
  }
  const auto now = Clock::now();
  if (now >= deadline) {
    end(active, ReaderError{errc::TIME_LIMIT, "the scan's time limit ran out"});
    return;
  }
  if (polling && now >= nextPoll) {
    poll();
    nextPoll = Clock::now() + options.pollInterval;
  }
}

void detail::ReaderCore::poll() {
  NfcTargetA a{};
  const int found = dev->selectPassiveTargetA(a);
  if (found < 0) {
    // A slow or confused chip is asked again at the next poll; a vanished one ends the scan.
    const ReaderError error = libnfcError(dev.get(), found, "the reader was lost while polling");
    failed(found);
    if (deviceIsLost(found)) {
      readerLost(error);
    }
    return;
  }
  if (found == 0) {
    return;
  }
  const std::size_t uidLength = std::min(a.uidLength, a.uid.size());
  auto tag = std::make_shared<Tag>(shared_from_this(), active,
                                   Bytes(a.uid.begin(), a.uid.begin() + uidLength),
                                   Bytes(a.atqa.begin(), a.atqa.end()), a.sak);
  polling = false;
  const auto s = active;
  s->state_ = Session::State::DETECTED;
  s->detected_ = tag;
  if (auto* d = s->delegate()) {
    d->tagReaderSessionDidDetectTags(*s, {tag});
  }
}

std::string detail::ReaderCore::openDevice() {
  if (dev != nullptr) {
    return {};
  }
  const std::string& cs = options.connstring;
  const std::string name = describeConnstring(cs);
  if (cs.size() >= kConnstringBuffer) {
    return "Cannot open the NFC reader: the connection string is too long.";
  }
  dev = driver->open(cs);
  if (dev == nullptr) {
    return "Cannot open the NFC reader " + name + ": libnfc's nfc_open " +
           (cs.empty() ? std::string("found no reader.") : std::string("failed.")) +
           serialDiagnosis(cs) + " " + kWhatToCheck;
  }
  suspect = false;
  std::string devName = dev->name();
  std::string devConnstring = dev->connstring();
  std::lock_guard lock(mutex);
  openName = std::move(devName);
  openConnstring = std::move(devConnstring);
  return {};
}

void detail::ReaderCore::closeDevice() {
  if (dev == nullptr) {
    return;
  }
  dev.reset();
  suspect = false;
  std::lock_guard lock(mutex);
  openName.clear();
  openConnstring.clear();
}

void detail::ReaderCore::failed(int code) {
  if (chipIsSuspect(code)) {
    suspect = true;
  }
  if (deviceIsLost(code)) {
    closeDevice();
  }
}

// Finite retries keep each poll short, so that invalidation is prompt; no automatic RATS and
// no easy framing, so that nothing but the engine's own frames reach the tag.
int detail::ReaderCore::startPolling() {
  int r = dev->initiatorInit();
  if (r >= 0) {
    r = dev->setProperty(NfcProperty::INFINITE_SELECT, false);
  }
  if (r >= 0) {
    r = dev->setProperty(NfcProperty::AUTO_ISO14443_4, false);
  }
  if (r >= 0) {
    r = dev->setProperty(NfcProperty::EASY_FRAMING, false);
  }
  return r;
}

void detail::ReaderCore::readerLost(const ReaderError& error) {
  closeDevice();
  if (active) {
    end(active, error);
  }
}

void detail::ReaderCore::begin(const std::shared_ptr<Session>& s) {
  if (s->state_ != Session::State::CREATED) {
    return;
  }
  if (active) {
    end(active, ReaderError{errc::SUPERSEDED, "another scan began"});
  }
  // A chip that stopped answering or reset during an earlier scan gets a fresh handle.
  if (suspect) {
    closeDevice();
  }
  // The device may have been lost since the scan was created.
  if (const std::string failure = openDevice(); !failure.empty()) {
    end(s, ReaderError{lerr::NO_SUCH_DEVICE, failure});
    return;
  }
  int r = startPolling();
  if (r < 0 && !deviceIsLost(r)) {
    // The chip may have reset while the reader was idle: open it afresh and try once more.
    closeDevice();
    if (const std::string failure = openDevice(); !failure.empty()) {
      end(s, ReaderError{lerr::NO_SUCH_DEVICE, failure});
      return;
    }
    r = startPolling();
  }
  if (r < 0) {
    const ReaderError error = libnfcError(dev.get(), r, "the reader could not start polling");
    failed(r);
    end(s, error);
    return;
  }
  s->state_ = Session::State::SCANNING;
  active = s;
  polling = true;
  nextPoll = Clock::now();
  deadline = nextPoll + options.scanTimeLimit;
  if (auto* d = s->delegate()) {
    d->tagReaderSessionDidBecomeActive(*s);
  }
}

// `s` is taken by value: callers pass `active`, which this resets.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void detail::ReaderCore::end(std::shared_ptr<Session> s, std::optional<ReaderError> error) {
  if (s->state_ == Session::State::ENDED) {
    return;
  }
  s->state_ = Session::State::ENDED;
  s->ending_.store(true);
  s->detected_.reset();
  if (active == s) {
    active.reset();
    polling = false;
    // The tag loses its power with the field: nothing it was doing outlives the scan.
    if (dev != nullptr) {
      if (const int r = dev->setProperty(NfcProperty::ACTIVATE_FIELD, false); r < 0) {
        failed(r);
      }
    }
  }
  std::erase(sessions, s);
  if (const auto d = s->takeDelegate()) {
    d->tagReaderSessionDidInvalidateWithError(*s, std::move(error));
  }
}

LibnfcReader::LibnfcReader(LibnfcOptions options)
    : options_(options), impl_(std::make_shared<detail::ReaderCore>(std::move(options))) {
  impl_->start();
}

LibnfcReader::~LibnfcReader() {
  impl_->shutdown();
}

SessionCreation LibnfcReader::createSession(PollingOption option,
                                            std::shared_ptr<TagReaderSessionDelegate> delegate) {
  if (option != PollingOption::ISO14443) {
    return {nullptr, "The NFC reader can only poll for ISO14443 tags."};
  }
  if (!delegate) {
    return {nullptr, "A scan needs a delegate."};
  }
  auto session = std::make_shared<Session>(impl_, std::move(delegate));
  auto enrol = [impl = impl_, session]() -> std::string {
    std::string failure = impl->openDevice();
    if (failure.empty()) {
      impl->sessions.push_back(session);
    }
    return failure;
  };
  std::string failure;
  if (impl_->onWorker()) {
    failure = enrol();
  } else {
    std::promise<std::string> done;
    auto result = done.get_future();
    if (!impl_->post([&done, &enrol] { done.set_value(enrol()); })) {
      return {nullptr, "The NFC reader is closed."};
    }
    failure = result.get();
  }
  if (!failure.empty()) {
    return {nullptr, failure};
  }
  return {session, {}};
}

std::string LibnfcReader::open() {
  if (impl_->onWorker()) {
    return impl_->openDevice();
  }
  std::promise<std::string> done;
  auto result = done.get_future();
  if (!impl_->post([&done, impl = impl_] { done.set_value(impl->openDevice()); })) {
    return "The NFC reader is closed.";
  }
  return result.get();
}

std::string LibnfcReader::deviceName() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openName;
}

std::string LibnfcReader::deviceConnstring() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openConnstring;
}

std::vector<std::string> LibnfcReader::listDevices(std::size_t max) {
  return detail::listLibnfcDevices(max);
}

std::string LibnfcReader::libnfcVersion() {
  return detail::libnfcVersionText();
}

}  // namespace tavrix::nfc
