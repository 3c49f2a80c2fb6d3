#pragma once

// What the reader platforms' unlock tests share: a transcript of the host callbacks and sheet
// texts, and the exchange count of the same unlock run directly on a simulated lock.

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/nfc_callbacks.h"
#include "tavrix/workflow/nfc_helper.h"
#include "tests/support/run_sync.h"

namespace tavrix::testing {

// Host callbacks and sheet texts, in the order they happen.
class Transcript : public IOSNFCCallbacks {
 public:
  void discovered(std::string id, bool, std::int32_t) override { add("discovered " + id); }
  void finished() override { add("finished"); }
  void charging(std::string res, std::int32_t level) override {
    add("charging " + res + " " + std::to_string(level));
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    add("controlling " + res + " " + std::to_string(progress) + " " + ctrl);
  }
  void setKey(std::string res, std::string) override { add("setKey " + res); }
  void customData(std::string res, CustomDataConfig, DataRef) override { add("customData " + res); }

  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  bool waitFor(const std::string& line,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The engine's closing pause and the re-arm wait pass at once.
inline PauseFunction noPause() {
  return [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
}

// The same unlock with the engine talking to a lock directly, for the exchange count.
inline std::uint64_t directUnlockExchanges(const std::string& password) {
  struct Direct : NFCHelper {
    explicit Direct(std::shared_ptr<sim::SimulatedLock> l)
        : NFCHelper(std::make_shared<Quiet>(), noPause()), lock(std::move(l)) {}
    asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any&) override { co_return lock; }
    struct Quiet : NFCCallbacks {
      void onDiscovered(DeviceInfo, std::optional<std::uint32_t>) override {}
      void onFinished() override {}
    };
    std::shared_ptr<sim::SimulatedLock> lock;
  };
  auto lock = std::make_shared<sim::SimulatedLock>();
  Direct engine(lock);
  engine.setTask(std::make_shared<const ControlTask>(
      password, UserType::NORMAL, Ctrl::UNLOCK, false, [](Result, std::optional<ChargeLevel>) {},
      [](Result, std::optional<ControlProgress>) {}));
  runSync(engine.process({}));
  EXPECT_FALSE(lock->state().locked);
  return lock->exchangeCount();
}

}  // namespace tavrix::testing
