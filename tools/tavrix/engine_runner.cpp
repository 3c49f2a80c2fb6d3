/*
 * Runs the engine against a reader platform. start stores the task and opens a session whose
 * Delegate connects to the first detected tag and, for a MiFare tag, calls launch. launch moves
 * onto the executor, records the tag and spawns helper.process; when process ends, its completion
 * clears running and wakes any waiters. Helper hands the engine the connected tag wrapped in a
 * BridgeTag, which sends each exchange as a raw MiFare command. Core's mutex guards openSession,
 * connected, running and closed, which both platform callbacks and the owner's thread touch, and
 * the destructor blocks until no run is left.
 */
#include "tools/tavrix/engine_runner.h"

#include <any>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tavrix/workflow/nfc_helper.h"

namespace tavrix::cli {
namespace {

// The engine's tag: each exchange is one raw command on the connected tag. Failures of the
// platform reach the tag link as an empty answer, as they do through the adapter.
class BridgeTag final : public NFCTag {
 public:
  explicit BridgeTag(std::shared_ptr<DetectedTag> tag) : tag_(std::move(tag)) {}

  // Not a coroutine itself: the awaitable that async_initiate makes holds the command.
  asio::awaitable<Bytes> transceive(Bytes data) override {
    // The initiation lambda receives tag_ and the moved command as its extra arguments, so the
    // command lives in the awaitable until the operation starts.
    return asio::async_initiate<decltype(asio::use_awaitable), void(Bytes)>(
        [](auto handler, const std::shared_ptr<DetectedTag>& tag, const Bytes& command) {
          using Handler = decltype(handler);
          const auto executor = asio::get_associated_executor(handler);
          // The platform's completion is a copyable function; the handler is not.
          auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
          tag->sendMiFareCommand(
              PlatformData::dataWithBytes(command.data(), command.size()),
              [held, executor](const DataRef& answer, const std::optional<ReaderError>& error) {
                Bytes out;
                // A platform error and an empty answer both yield an empty Bytes.
                if (!error && answer && answer->length() > 0) {
                  out.assign(answer->bytes(), answer->bytes() + answer->length());
                }
                // Resume the run on its own executor, not on the platform's thread.
                asio::post(executor, [held, out = std::move(out)]() mutable {
                  // The optional is emptied before the call, so the handler can be resumed at most
                  // once.
                  if (*held) {
                    auto h = std::move(**held);
                    held->reset();
                    std::move(h)(std::move(out));
                  }
                });
              });
        },
        asio::use_awaitable, tag_, std::move(data));
  }

 private:
  const std::shared_ptr<DetectedTag> tag_;
};

}  // namespace

struct EngineRunner::Core : std::enable_shared_from_this<EngineRunner::Core> {
  class Helper final : public NFCHelper {
   public:
    Helper(std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause, Core& core)
        : NFCHelper(std::move(callbacks), std::move(pause)), core_(core) {}

    asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any& /*parameter*/) override {
      std::shared_ptr<DetectedTag> tag = core_.connectedTag();
      co_return tag ? std::make_shared<BridgeTag>(std::move(tag)) : nullptr;
    }

   private:
    Core& core_;
  };

  class Delegate final : public TagReaderSessionDelegate {
   public:
    explicit Delegate(std::weak_ptr<Core> core) : core_(std::move(core)) {}

    void tagReaderSessionDidBecomeActive(TagReaderSession& /*session*/) override {}
    void tagReaderSessionDidInvalidateWithError(TagReaderSession& /*session*/,
                                                std::optional<ReaderError> /*error*/) override {}

    void tagReaderSessionDidDetectTags(TagReaderSession& session,
                                       std::vector<std::shared_ptr<DetectedTag>> tags) override {
      // As a phone does: the first tag only, and only if it is a tag at all.
      if (tags.empty() || !tags.front() || !tags.front()->conformsToNFCTag()) {
        return;
      }
      std::shared_ptr<DetectedTag> tag = tags.front();
      session.connectToTag(tag, [weak = core_, tag](const std::optional<ReaderError>& error) {
        // Core is held weakly: once the runner is gone, a late connection callback does nothing.
        const auto core = weak.lock();
        if (!core) {
          return;
        }
        // A failed connection or a non-MiFare tag ends the whole scan rather than waiting for
        // another tag.
        if (error || !tag->conformsToMiFareTag()) {
          core->endScan();
          return;
        }
        core->launch(tag);
      });
    }

   private:
    const std::weak_ptr<Core> core_;
  };

  Core(std::shared_ptr<ReaderPlatform> p, asio::any_io_executor ex,
       std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause)
      : platform(std::move(p)),
        executor(std::move(ex)),
        helper(std::move(callbacks), std::move(pause), *this) {}

  std::shared_ptr<DetectedTag> connectedTag() {
    std::lock_guard lock(mutex);
    return connected;
  }

  void endScan() {
    std::shared_ptr<TagReaderSession> s;
    {
      std::lock_guard lock(mutex);
      // The session pointer is copied under the lock, and the platform call is made after the lock
      // is released.
      s = openSession;
    }
    if (s) {
      s->invalidateSession();
    }
  }

  // On the platform's thread: everything about the run happens on the executor.
  void launch(std::shared_ptr<DetectedTag> detected) {
    asio::post(executor, [self = shared_from_this(), detected = std::move(detected)]() mutable {
      {
        std::lock_guard lock(self->mutex);
        // A tag found while a run is going, or after the runner began closing, is ignored.
        if (self->closed || self->running) {
          return;
        }
        self->connected = std::move(detected);
        self->running = true;
      }
      // The parameter is an empty std::any, which Helper ignores. The completion runs however
      // process ends, including by cancellation or exception, and it is the only place where
      // running goes back to false.
      asio::co_spawn(
          self->executor, self->helper.process({}),
          asio::bind_cancellation_slot(self->stop.slot(), [self](const std::exception_ptr&) {
            {
              std::lock_guard lock(self->mutex);
              self->running = false;
            }
            self->ended.notify_all();
          }));
    });
  }

  void stopRun() {
    // Posted because stop is only touched on the executor; a terminal cancellation reaches the run
    // through the slot bound at co_spawn.
    asio::post(executor,
               [self = shared_from_this()] { self->stop.emit(asio::cancellation_type::terminal); });
  }

  const std::shared_ptr<ReaderPlatform> platform;
  const asio::any_io_executor executor;
  Helper helper;
  // Only touched on the executor.
  asio::cancellation_signal stop;

  std::mutex mutex;
  std::condition_variable ended;
  std::shared_ptr<TagReaderSession> openSession;
  std::shared_ptr<DetectedTag> connected;
  bool running = false;
  bool closed = false;
};

EngineRunner::EngineRunner(std::shared_ptr<ReaderPlatform> platform, asio::any_io_executor executor,
                           std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause)
    : core_(std::make_shared<Core>(std::move(platform), std::move(executor), std::move(callbacks),
                                   std::move(pause))) {}

EngineRunner::~EngineRunner() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
  }
  core_->endScan();
  core_->stopRun();
  std::unique_lock lock(core_->mutex);
  // Blocks until the completion of any spawned run has cleared running, and returns at once when
  // none was running.
  core_->ended.wait(lock, [this] { return !core_->running; });
}

ScanStart EngineRunner::start(std::shared_ptr<const CommonTask> task) {
  // The task is set before the session exists, so any tag found already has it.
  core_->helper.setTask(std::move(task));
  SessionCreation created = core_->platform->createSession(PollingOption::ISO14443,
                                                           std::make_shared<Core::Delegate>(core_));
  if (!created.session) {
    // No session means no reader; the platform's error is passed back to the caller.
    return {ScanStatus::NO_READER, created.error};
  }
  {
    std::lock_guard lock(core_->mutex);
    // Stored before beginSession so that endScan can invalidate a session that is already
    // reporting tags.
    core_->openSession = created.session;
  }
  created.session->beginSession();
  return {ScanStatus::STARTED, {}};
}

void EngineRunner::endScan() {
  core_->endScan();
}

void EngineRunner::stopRun() {
  core_->stopRun();
}

}  // namespace tavrix::cli
