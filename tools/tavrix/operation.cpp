#include "tools/tavrix/operation.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "tavrix/readers/simulated/simulated_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/sim/state_file.h"
#include "tools/tavrix/engine_runner.h"
#include "tools/tavrix/inputs.h"
#include "tools/tavrix/observed_platform.h"
#include "tools/tavrix/pause_control.h"
#include "tools/tavrix/sim_state.h"
#include "tools/tavrix/verdict.h"

#ifdef TAVRIX_CLI_WITH_LIBNFC
#include "tavrix/readers/libnfc/libnfc_reader.h"
#endif
#ifdef TAVRIX_CLI_WITH_PCSC
#include "tavrix/readers/pcsc/pcsc_reader.h"
#endif

namespace tavrix::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a run that was asked to stop may take to reach its end before it is stopped hard.
constexpr std::chrono::seconds kStopGrace{3};

std::string secondsText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Turns what passes through the reader platform into events.
class EventObserver final : public PlatformObserver {
 public:
  EventObserver(std::shared_ptr<EventQueue> queue, bool trace,
                std::shared_ptr<sim::SimulatedLock> lock)
      : queue_(std::move(queue)), trace_(trace), lock_(std::move(lock)) {}

  void exchanged(const Bytes& command, const Bytes& answer,
                 const std::optional<ReaderError>& error) override {
    if (trace_) {
      Event e{"trace", {{"bytes", command}, {"answerBytes", answer}}};
      if (error) {
        e.data["error"] = errorText(*error);
      }
      queue_->push(std::move(e));
      framesSince();
    }
    if (error) {
      queue_->push({"tag-lost", {{"error", errorText(*error)}}});
    }
  }
  void sheetText(const std::string& text) override { queue_->push({"sheet", {{"text", text}}}); }
  void scanClosed(const std::optional<std::string>& errorText) override {
    queue_->push({"sheet-closed",
                  errorText ? nlohmann::json{{"error", *errorText}} : nlohmann::json::object()});
  }
  void noReader(const std::string& error) override {
    queue_->push({"no-reader", {{"error", error}}});
  }

 private:
  static std::string errorText(const ReaderError& e) {
    return e.message.empty() ? "reader error " + std::to_string(e.code) : e.message;
  }

  // The frames the simulated lock deciphered since the last exchange.
  void framesSince() {
    if (!lock_) {
      return;
    }
    std::lock_guard lock(mutex_);
    const std::vector<sim::FrameRecord> frames = lock_->frames();
    for (; seenFrames_ < frames.size(); ++seenFrames_) {
      queue_->push({"frame", {{"text", describeFrame(frames[seenFrames_])}}});
    }
  }

  // Shared: the platform may outlive the run by a last report.
  const std::shared_ptr<EventQueue> queue_;
  const bool trace_;
  const std::shared_ptr<sim::SimulatedLock> lock_;
  std::mutex mutex_;
  std::size_t seenFrames_ = 0;
};

// The reader the command talks through, and for the simulated lock the lock itself.
struct Reader {
  std::shared_ptr<ReaderPlatform> platform;
  std::shared_ptr<sim::SimulatedReader> simReader;
  std::shared_ptr<sim::SimulatedLock> lock;
  std::optional<SimState> simState;
};

Reader simulatedReader(const Options& options) {
  Reader r;
  r.simState = loadSimState(options.statePath);  // UsageError for a damaged file
  r.lock = std::make_shared<sim::SimulatedLock>();
  try {
    r.lock->setState(r.simState->state);
  } catch (const std::invalid_argument& e) {
    throw UsageError("state file " + options.statePath.string() + " is damaged: " + e.what() +
                     " (left as it is; 'tavrix sim reset' starts afresh)");
  }
  sim::Faults faults;
  faults.leaveFieldAt = options.simLeaveAt;
  faults.latency = options.simLatency;
  r.lock->setFaults(faults);
  r.lock->setTracing(options.trace);
  r.simReader = std::make_shared<sim::SimulatedReader>();
  r.platform = r.simReader;
  return r;
}

// What is only there while a run is: the signal watcher and the thread of the engine's runs,
// the adapter or the engine runner. Taken down in order whatever happens.
class Machinery {
 public:
  explicit Machinery(EventQueue& queue) : signals_(io_, SIGINT, SIGTERM) {
    watchSignals(queue);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Machinery() { stop(); }
  Machinery(const Machinery&) = delete;
  Machinery& operator=(const Machinery&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // The adapter's and the runner's destructors end the scan and wait for a run under way.
  void stop() {
    adapter.reset();
    runner.reset();
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
  }

  std::unique_ptr<IOSNFCHelper> adapter;
  std::unique_ptr<EngineRunner> runner;

 private:
  void watchSignals(EventQueue& queue) {
    signals_.async_wait([this, &queue](const asio::error_code& ec, int /*signal*/) {
      if (!ec) {
        queue.push({"interrupted", nlohmann::json::object()});
        watchSignals(queue);
      }
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace

int runOnLock(const Options& options, const Request& request, Display& display) {
  Reader reader;
  const bool pcscDevice = options.device && options.device->kind == Device::Kind::PCSC;
  if (!options.device) {
    reader = simulatedReader(options);
  } else if (pcscDevice) {
#ifdef TAVRIX_CLI_WITH_PCSC
    // "pcsc": the first reader the service lists; "pcsc:<name>": a part of a reader's name.
    pcsc::PcscOptions o;
    o.reader = options.device->readerName;
    o.scanTimeLimit = options.timeout + kStopGrace;
    reader.platform = std::make_shared<pcsc::PcscReader>(std::move(o));
#else
    Summary s;
    s.command = request.command;
    s.code = ExitCode::NO_READER;
    s.message = "this tavrix was built without pcsc-lite, so --device pcsc is not available";
    return display.finish(s);
#endif
  } else {
#ifdef TAVRIX_CLI_WITH_LIBNFC
    // libnfc prints its own log lines on stderr before the tool can say what went wrong; they
    // stay quiet unless asked for (--verbose, or the user's own LIBNFC_LOG_LEVEL).
    if (!options.verbose) {
      ::setenv("LIBNFC_LOG_LEVEL", "0", /*overwrite=*/0);
    }
    nfc::LibnfcOptions libnfc;
    libnfc.connstring = options.device->connstring;
    // The tool keeps its own time-out; the reader's limit is only a backstop.
    libnfc.scanTimeLimit = options.timeout + kStopGrace;
    reader.platform = std::make_shared<nfc::LibnfcReader>(std::move(libnfc));
#else
    Summary s;
    s.command = request.command;
    s.code = ExitCode::NO_READER;
    s.message = "this tavrix was built without libnfc, so --device is not available";
    return display.finish(s);
#endif
  }

  const auto queue = std::make_shared<EventQueue>();
  const ReportSink sink = [queue](Event e) { queue->push(std::move(e)); };
  auto platform = std::make_shared<ObservedPlatform>(
      reader.platform, std::make_shared<EventObserver>(queue, options.trace, reader.lock));
  const auto pause = std::make_shared<PauseControl>();
  Verdict verdict(request.command);
  Machinery machinery(*queue);

  if (request.hostOperation) {
    IOSNFCHelperOptions adapterOptions;
    adapterOptions.pause = pause->function();
    machinery.adapter =
        std::make_unique<IOSNFCHelper>(hostReports(sink), platform, std::move(adapterOptions));
    try {
      request.hostOperation(*machinery.adapter);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  } else {
    machinery.runner = std::make_unique<EngineRunner>(platform, machinery.executor(),
                                                      engineReports(sink), pause->function());
  }

  if (reader.simReader && !options.simAway) {
    reader.simReader->bringIntoField(reader.lock);
  }
  const ScanStart started =
      machinery.adapter ? machinery.adapter->startScan()
                        : machinery.runner->start(request.task ? request.task(sink) : nullptr);

  // Asks the run to end now; it still reaches its end (onFinished) on its own.
  auto stopRun = [&] {
    pause->release();
    if (machinery.adapter) {
      machinery.adapter->cancel();
      machinery.adapter->endScan();
    } else {
      machinery.runner->stopRun();
      machinery.runner->endScan();
    }
    if (reader.simReader) {
      reader.simReader->takeAway();  // as a user would lift the phone
    }
  };

  if (started.status == ScanStatus::NO_READER) {
    verdict.noReader(started.error.empty() ? "the reader could not start a scan" : started.error);
  } else {
    display.waiting("Waiting for a lock (up to " + secondsText(options.timeout) + ")...");
    bool stopping = false;
    int interruptions = 0;
    auto deadline = Clock::now() + options.timeout;
    for (;;) {
      std::optional<Event> e = queue->popUntil(deadline);
      if (!e) {
        if (stopping) {
          break;  // the run did not end in time: the adapter or runner ends it below
        }
        verdict.timedOut(secondsText(options.timeout));
        stopping = true;
        stopRun();
        if (!verdict.discovered()) {
          break;  // no run to wait for
        }
        deadline = Clock::now() + kStopGrace;
        continue;
      }
      if (stopping && e->type == "tag-lost") {
        continue;  // we took the tag away ourselves
      }
      display.event(*e);
      verdict.see(*e);
      if (!stopping) {
        deadline = Clock::now() + options.timeout;
      }
      if (e->type == "finished") {
        break;
      }
      if (e->type == "interrupted") {
        verdict.interrupted();
        if (++interruptions > 1) {
          break;
        }
        stopping = true;
        stopRun();
        deadline = Clock::now() + kStopGrace;
      }
      if (verdict.known()) {
        pause->release();
        // Discovery alone never ends by itself: the engine keeps reading the identity.
        if (request.command == "scan" && !stopping) {
          stopping = true;
          stopRun();
          deadline = Clock::now() + kStopGrace;
        }
      }
    }
  }

  pause->release();
  machinery.stop();
  // Whatever the run said while it was being taken down.
  while (std::optional<Event> e = queue->popUntil(Clock::now())) {
    if (e->type == "tag-lost") {
      continue;  // the run was being taken down
    }
    display.event(*e);
    verdict.see(*e);
  }

  Summary summary = verdict.summary();
  if (reader.simState) {
    try {
      saveSimState(*reader.simState, reader.lock->state());
    } catch (const std::exception& e) {
      // What happened on the lock still stands; only the file does not have it.
      const sim::LockState reached = reader.lock->state();
      summary.values["simulatedLockLocked"] = reached.locked;
      summary.values["stateSaved"] = false;
      summary.message += std::string(summary.message.empty() ? "" : " ") +
                         "But the simulated lock (now " + (reached.locked ? "locked" : "unlocked") +
                         ") could not be saved: " + e.what();
      if (summary.code == ExitCode::OK) {
        summary.code = ExitCode::INTERNAL;
      }
    }
  }
  if (summary.code == ExitCode::OK && request.conclude) {
    try {
      request.conclude(summary);
    } catch (const std::exception& e) {
      summary.code = ExitCode::INTERNAL;
      summary.message = e.what();
    }
  }
  return display.finish(summary);
}

}  // namespace tavrix::cli
