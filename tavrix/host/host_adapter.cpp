#include "tavrix/host/host_adapter.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "tavrix/host/sheet_texts.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/maintenance_tasks.h"
#include "tavrix/workflow/nfc_callbacks.h"

namespace tavrix::host_detail {
namespace {

// The lock function that carries the custom-data block.
constexpr std::uint8_t kCustomDataFunction = 4;
// Two threads: a host callback that takes its time must not hold up a re-arm wait.
constexpr std::size_t kPoolThreads = 2;

std::string text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PlatformAdmission

PlatformAdmission::Pass::Pass(PlatformAdmission& admission) : admission_(admission) {
  const std::lock_guard lock(admission_.mutex_);
  admitted_ = !admission_.closed_.load(std::memory_order_relaxed);
  if (admitted_) {
    ++admission_.inside_;
  }
}

PlatformAdmission::Pass::~Pass() {
  if (!admitted_) {
    return;
  }
  const std::lock_guard lock(admission_.mutex_);
  if (--admission_.inside_ == 0) {
    admission_.left_.notify_all();
  }
}

void PlatformAdmission::close() {
  std::unique_lock lock(mutex_);
  closed_.store(true, std::memory_order_release);
  left_.wait(lock, [this] { return inside_ == 0; });
}

// ---------------------------------------------------------------------------------------------
// The engine's variant and its callbacks, the scan delegate

// The plain engine, except that every run's tag is a new bridge to the tag connected last.
class HostAdapter::Engine final : public NFCHelper {
 public:
  Engine(std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause, HostAdapter& adapter)
      : NFCHelper(std::move(callbacks), std::move(pause)), adapter_(adapter) {}

  asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any&) override {
    co_return adapter_.makeTagBridge();
  }

 private:
  HostAdapter& adapter_;
};

class HostAdapter::EngineCallbacks final : public NFCCallbacks {
 public:
  explicit EngineCallbacks(HostAdapter& adapter) : adapter_(adapter) {}
  void onDiscovered(DeviceInfo info, std::optional<std::uint32_t> rssi) override {
    adapter_.onDiscovered(info, rssi);
  }
  void onFinished() override { adapter_.onFinished(); }

 private:
  HostAdapter& adapter_;
};

// The platform may keep its delegate after the adapter is gone, so the delegate reaches the
// adapter only through the admission: the adapter outlives every call that got in.
class HostAdapter::Delegate final : public TagReaderSessionDelegate {
 public:
  Delegate(std::shared_ptr<PlatformAdmission> admission, HostAdapter& adapter)
      : admission_(std::move(admission)), adapter_(adapter) {}

  void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}

  void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                              std::optional<ReaderError>) override {
    // Whatever ended the scan, only the re-arm follows; the error tells the host nothing it
    // could act on.
    const PlatformAdmission::Pass pass(*admission_);
    if (pass) {
      adapter_.scanEnded();
    }
  }

  void tagReaderSessionDidDetectTags(TagReaderSession& session,
                                     std::vector<std::shared_ptr<DetectedTag>> tags) override {
    const PlatformAdmission::Pass pass(*admission_);
    if (!pass || tags.empty()) {
      return;
    }
    // Only the first object counts; anything that is not a tag leaves the scan searching.
    std::shared_ptr<DetectedTag> tag = tags.front();
    try {
      if (!tag || !tag->conformsToNFCTag()) {
        return;
      }
      session.connectToTag(tag, [admission = admission_, adapter = &adapter_,
                                 tag](const std::optional<ReaderError>& error) {
        const PlatformAdmission::Pass inner(*admission);
        if (inner) {
          adapter->connected(tag, error);
        }
      });
    } catch (...) {
      // A platform that fails here has nothing connected; the scan goes on or ends as it will.
    }
  }

 private:
  const std::shared_ptr<PlatformAdmission> admission_;
  HostAdapter& adapter_;
};

struct HostAdapter::Work {
  explicit Work(asio::any_io_executor e) : strand(std::move(e)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
};

// ---------------------------------------------------------------------------------------------
// Construction and shutdown

HostAdapter::HostAdapter(std::shared_ptr<IOSNFCCallbacks> callback,
                         std::shared_ptr<ReaderPlatform> platform, IOSNFCHelperOptions options)
    : callback_(std::move(callback)),
      platform_(std::move(platform)),
      rearmPause_(options.pause ? options.pause : timerPause<std::chrono::steady_clock>()),
      admission_(std::make_shared<PlatformAdmission>()) {
  if (!callback_) {
    throw std::invalid_argument("IOSNFCHelper needs a callbacks object");
  }
  if (!platform_) {
    throw std::invalid_argument("IOSNFCHelper needs a reader platform");
  }
  if (options.executor) {
    executor_ = *options.executor;
  } else {
    ownPool_ = std::make_unique<asio::thread_pool>(kPoolThreads);
    executor_ = ownPool_->get_executor();
  }
  runStrand_ = asio::make_strand(executor_);
  nfcCallbacks_ = std::make_shared<EngineCallbacks>(*this);
  nfcHelper_ = std::make_unique<Engine>(nfcCallbacks_, std::move(options.pause), *this);
  delegateProtocol_ = std::make_shared<Delegate>(admission_, *this);
}

HostAdapter::~HostAdapter() {
  shutDown();
}

void HostAdapter::shutDown() {
  {
    const std::lock_guard lock(workMutex_);
    if (shutDown_) {
      return;
    }
    shutDown_ = true;
  }
  // From here on the platform's late reports find the admission closed, and no new work starts.
  admission_->close();
  endScanQuietly();

  std::vector<std::shared_ptr<Work>> works;
  {
    const std::lock_guard lock(workMutex_);
    works = works_;
  }
  for (const auto& work : works) {
    // A cancellation signal is not thread-safe: it is emitted on the strand its work runs on.
    asio::post(work->strand, [work] { work->signal.emit(asio::cancellation_type::all); });
  }
  {
    std::unique_lock lock(workMutex_);
    workDone_.wait(lock, [this] { return works_.empty(); });
  }
  if (ownPool_) {
    ownPool_->join();
  }
}

void HostAdapter::launch(const std::function<asio::awaitable<void>()>& make,
                         asio::any_io_executor strand) {
  auto work = std::make_shared<Work>(strand ? std::move(strand) : asio::make_strand(executor_));
  {
    const std::lock_guard lock(workMutex_);
    if (shutDown_) {
      return;
    }
    works_.push_back(work);
  }
  // Whether the work completes or its frame is destroyed unfinished (its executor shut down), the
  // record goes, so shutDown() never waits for it in vain.
  struct Done {
    Done(HostAdapter* a, std::shared_ptr<Work> w) : adapter(a), work(std::move(w)) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    HostAdapter* adapter;
    std::shared_ptr<Work> work;
    ~Done() {
      const std::lock_guard lock(adapter->workMutex_);
      std::erase(adapter->works_, work);
      // Notified under the lock: the waiter cannot destroy the adapter before it is released.
      adapter->workDone_.notify_all();
    }
  };
  auto done = std::make_shared<Done>(this, work);
  try {
    asio::co_spawn(
        work->strand, make(),
        asio::bind_cancellation_slot(work->signal.slot(), [done](const std::exception_ptr&) {
          // Runs end quietly; nothing to hand on.
        }));
  } catch (...) {
    // Nothing was started; `done` takes the record back.
  }
}

// ---------------------------------------------------------------------------------------------
// Scans

ScanStart HostAdapter::startScan() {
  if (ready_.exchange(false)) {
    SessionCreation created;
    try {
      created = platform_->createSession(PollingOption::ISO14443, delegateProtocol_);
    } catch (...) {
      ready_.store(true);
      throw;
    }
    if (!created.session) {
      // No reader: nothing was opened, so nothing will re-arm; ready again at once.
      ready_.store(true);
      return {ScanStatus::NO_READER, std::move(created.error)};
    }
    {
      const std::lock_guard lock(mutex_);
      readerSession_ = created.session;
    }
    created.session->setAlertMessage(std::string(sheet::kInvitation));
    created.session->beginSession();
    return {ScanStatus::STARTED, {}};
  }
  return {ScanStatus::NOT_READY, {}};
}

void HostAdapter::endScan() {
  if (const auto s = session()) {
    s->invalidateSession();
  }
}

void HostAdapter::endScan(const std::string& errorMessage) {
  if (const auto s = session()) {
    s->invalidateSessionWithErrorMessage(errorMessage);
  }
}

void HostAdapter::cancel() {
  nfcHelper_->setTask(nullptr);
}

void HostAdapter::scanEnded() {
  launch([this] { return rearm(); });
}

asio::awaitable<void> HostAdapter::rearm() {
  co_await rearmPause_(std::chrono::milliseconds(IOSNFCHelper::rearmDelayMs));
  ready_.store(true);
}

void HostAdapter::connected(const std::shared_ptr<DetectedTag>& tag,
                            const std::optional<ReaderError>& error) {
  try {
    if (error) {
      endScanQuietly(std::string(sheet::kConnectionFailed));
      return;
    }
    if (!tag->conformsToMiFareTag()) {
      endScanQuietly(std::string(sheet::kNotNfcA));
      return;
    }
    auto send = std::make_shared<const SendFunction>(sendFunctionFor(tag));
    {
      const std::lock_guard lock(mutex_);
      transceiver_ = std::move(send);
    }
    // A run still under way makes this one return at once (the engine admits one at a time).
    // Runs share a strand, so a run that is ending (it no longer waits for anything) finishes
    // before this one begins and does not turn it away.
    launch([this] { return nfcHelper_->process(std::any{}); }, runStrand_);
  } catch (...) {
    // Nothing must escape into the platform's thread.
  }
}

SendFunction HostAdapter::sendFunctionFor(std::shared_ptr<DetectedTag> tag) {
  return [admission = admission_, adapter = this, tag = std::move(tag)](const Bytes& command,
                                                                        ReplyFunction reply) {
    tag->sendMiFareCommand(
        IOSNFCHelper::byteArrayToNSData(command),
        [admission, adapter, reply = std::move(reply)](const DataRef& answer,
                                                       const std::optional<ReaderError>& error) {
          const PlatformAdmission::Pass pass(*admission);
          if (!pass) {
            return;  // the adapter is shutting down; its runs are being cancelled
          }
          Bytes bytes;
          if (error || !answer) {
            adapter->endScanQuietly(std::string(sheet::kTagLost));
          } else {
            bytes = IOSNFCHelper::nsDataToByteArray(answer);
          }
          try {
            reply(std::move(bytes));
          } catch (...) {
          }
        });
  };
}

std::shared_ptr<NFCTag> HostAdapter::makeTagBridge() {
  return std::make_shared<TagBridge>([this] { return transceiver(); });
}

std::shared_ptr<TagReaderSession> HostAdapter::session() const {
  const std::lock_guard lock(mutex_);
  return readerSession_;
}

std::shared_ptr<const SendFunction> HostAdapter::transceiver() const {
  const std::lock_guard lock(mutex_);
  return transceiver_;
}

std::string HostAdapter::controlLabel() const {
  const std::lock_guard lock(mutex_);
  return controlLabel_;
}

std::string HostAdapter::customDataLabel() const {
  const std::lock_guard lock(mutex_);
  return customDataLabel_;
}

// ---------------------------------------------------------------------------------------------
// Calls made from runs and platform threads

namespace {
// The adapters whose host callback the current thread is in, innermost first.
struct CallingBack {
  const HostAdapter* adapter;
  const CallingBack* outer;
};
thread_local const CallingBack* callingBack = nullptr;
}  // namespace

template <class Call>
void HostAdapter::callHost(Call&& call) noexcept {
  // Once shutdown has begun the host hears nothing more, so the destructor can be called from a
  // host thread that its callbacks would wait for.
  if (admission_->closed()) {
    return;
  }
  const CallingBack here{this, callingBack};
  callingBack = &here;
  try {
    std::forward<Call>(call)(*callback_);
  } catch (...) {
    // The host's failure is the host's; the run goes on.
  }
  callingBack = here.outer;
}

bool HostAdapter::insideCallback() const {
  for (const CallingBack* c = callingBack; c != nullptr; c = c->outer) {
    if (c->adapter == this) {
      return true;
    }
  }
  return false;
}

void HostAdapter::closeToHost() {
  admission_->close();
}

void HostAdapter::showInSheet(const std::string& message) noexcept {
  try {
    if (const auto s = session()) {
      s->setAlertMessage(message);
    }
  } catch (...) {
  }
}

void HostAdapter::endScanQuietly() noexcept {
  try {
    endScan();
  } catch (...) {
  }
}

void HostAdapter::endScanQuietly(const std::string& errorMessage) noexcept {
  try {
    endScan(errorMessage);
  } catch (...) {
  }
}

void HostAdapter::onDiscovered(const DeviceInfo& info, std::optional<std::uint32_t> rssi) {
  // std::to_string of the unsigned 64-bit identity: never a sign, never leading zeros.
  const std::string id = std::to_string(info.id());
  showInSheet(text(sheet::kDiscovered, id));
  // The host's signal strength is signed; the reading's bits are kept as they are.
  const std::int32_t signal = rssi ? static_cast<std::int32_t>(*rssi) : 0;
  callHost([&](IOSNFCCallbacks& c) { c.discovered(id, info.isNew(), signal); });
}

void HostAdapter::onFinished() {
  {
    const std::lock_guard lock(mutex_);
    controlLabel_.clear();
    customDataLabel_.clear();
  }
  endScanQuietly();
  callHost([](IOSNFCCallbacks& c) { c.finished(); });
}

// ---------------------------------------------------------------------------------------------
// Host operations and their result handlers

void HostAdapter::lock(const std::string& password) {
  {
    const std::lock_guard lock(mutex_);
    controlLabel_ = sheet::kLockWord;
  }
  control(password, Ctrl::LOCK);
}

void HostAdapter::unlock(const std::string& password) {
  {
    const std::lock_guard lock(mutex_);
    controlLabel_ = sheet::kUnlockWord;
  }
  control(password, Ctrl::UNLOCK);
}

// The tasks hold the adapter by address: a task lives in the engine's pending slot or in one of
// its runs, and both end before the adapter does. Each task keeps the operation word it was made
// with, so that an operation handed over during a run never renames the one under way.
void HostAdapter::control(const std::string& password, Ctrl ctrl) {
  const std::string_view word = ctrl == Ctrl::LOCK ? sheet::kLockWord : sheet::kUnlockWord;
  nfcHelper_->setTask(std::make_shared<const ControlTask>(
      password, UserType::NORMAL, ctrl, /*ignoreProgress=*/false,
      [this](Result r, std::optional<ChargeLevel> c) { chargeResult(r, c); },
      [this, word, ctrl](Result r, std::optional<ControlProgress> p) {
        controlResult(word, ctrl, r, p);
      }));
}

void HostAdapter::setKey(const std::string& password, const std::string& sKey) {
  nfcHelper_->setTask(
      std::make_shared<const SetKeyTask>(password, UserType::SUPERVISOR, sKey,
                                         [this, password](Result r) { keyResult(password, r); }));
}

void HostAdapter::customDataOperation(CustomDataConfig config, const DataRef& customData) {
  const Bytes bytes = customData ? IOSNFCHelper::nsDataToByteArray(customData)
                                 : Bytes(IOSNFCHelper::customDataSize, 0);
  if (bytes.size() != IOSNFCHelper::customDataSize) {
    throw std::invalid_argument("Custom data size must be " +
                                std::to_string(IOSNFCHelper::customDataSize));
  }
  const std::string_view word =
      config == CustomDataConfig::WRITE ? sheet::kWriteWord : sheet::kReadWord;
  {
    const std::lock_guard lock(mutex_);
    customDataLabel_ = word;
  }
  Words data{value(config)};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    data.push_back(static_cast<std::uint32_t>(bytes[i]) << 24 |
                   static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                   static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3]);
  }
  nfcHelper_->setTask(std::make_shared<const CallFunctionTask>(
      "", UserType::NORMAL, std::move(data), kCustomDataFunction,
      [this, word, config, customData](Result r, const std::optional<Words>& w) {
        customDataResult(word, config, customData, r, w);
      }));
}

// The charge, control and key handlers change the sheet first and call the host second.
void HostAdapter::chargeResult(Result r, const std::optional<ChargeLevel>& c) {
  const std::uint16_t level = c ? c->level() : std::uint16_t{0};
  if (r == Result::UNAUTHORIZED) {
    endScanQuietly(std::string(sheet::kUnauthorized));
  } else if (r == Result::ERROR) {
    endScanQuietly(std::string(sheet::kChargeFailed));
  } else {
    showInSheet(text(sheet::kCharging, std::to_string(level), sheet::kPercentEnd));
  }
  callHost([&](IOSNFCCallbacks& cb) { cb.charging(std::string(name(r)), level); });
}

void HostAdapter::controlResult(std::string_view label, Ctrl ctrl, Result r,
                                const std::optional<ControlProgress>& p) {
  const std::uint16_t progress = p ? p->progress() : std::uint16_t{0};
  if (r == Result::UNAUTHORIZED) {
    endScanQuietly(std::string(sheet::kUnauthorized));
  } else if (r == Result::ERROR) {
    endScanQuietly(text(label, sheet::kFailed));
  } else if (progress > 99) {
    showInSheet(text(label, sheet::kSucceeded));
  } else {
    showInSheet(text(label, sheet::kUnderWay, std::to_string(progress)) +
                std::string(sheet::kPercentEnd));
  }
  callHost([&](IOSNFCCallbacks& cb) {
    cb.controlling(std::string(name(r)), progress, std::string(name(ctrl)));
  });
}

void HostAdapter::keyResult(const std::string& password, Result r) {
  if (r == Result::UNAUTHORIZED) {
    endScanQuietly(std::string(sheet::kUnauthorized));
  } else if (r == Result::ERROR) {
    endScanQuietly(std::string(sheet::kKeyFailed));
  } else {
    showInSheet(std::string(sheet::kKeySet));
  }
  callHost([&](IOSNFCCallbacks& cb) { cb.setKey(std::string(name(r)), password); });
}

// The custom-data handler calls the host first, and ends the scan itself on success too.
void HostAdapter::customDataResult(std::string_view label, CustomDataConfig config,
                                   const DataRef& customData, Result r,
                                   const std::optional<Words>& w) {
  if (r == Result::OK && w) {
    DataRef out = customData;
    if (config == CustomDataConfig::READ) {
      // The block follows the length and status words of the answer.
      Bytes bytes;
      for (std::size_t i = 2; i < w->size(); ++i) {
        const std::uint32_t word = (*w)[i];
        bytes.push_back(static_cast<std::uint8_t>(word >> 24));
        bytes.push_back(static_cast<std::uint8_t>(word >> 16));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
        bytes.push_back(static_cast<std::uint8_t>(word));
      }
      out = IOSNFCHelper::byteArrayToNSData(bytes);
    }
    callHost([&](IOSNFCCallbacks& cb) { cb.customData("OK", config, out); });
    showInSheet(text(label, sheet::kSucceeded));
    endScanQuietly();
    return;
  }
  // UNAUTHORIZED included: the host is told ERROR for every failure of the block.
  callHost([&](IOSNFCCallbacks& cb) { cb.customData("ERROR", config, nullptr); });
  endScanQuietly(text(label, sheet::kFailed));
}

}  // namespace tavrix::host_detail
