// The adapter's three kinds of thread meet here: the host's, the platform's and the background
// pool's. Destroying the adapter at any moment must return, and nothing may reach the host after.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrix/host/ios_nfc_helper.h"
#include "tests/host/host_fixture.h"

namespace tavrix::testing {
namespace {

const std::string kPassword = sim::LockConfig{}.password;

class HostConcurrency : public HostTest {
 protected:
  // Destroys the adapter on another thread; false if that does not return within 10 s.
  bool destroyInTime() {
    auto destroyed = std::async(std::launch::async, [this] { helper.reset(); });
    if (destroyed.wait_for(10s) != std::future_status::ready) {
      return false;
    }
    destroyed.get();
    return true;
  }

  // Whether anything reaches the log once the adapter is gone (the platform drained, a moment
  // for stray work).
  bool quietAfterwards() {
    const auto lines = log->lines();
    reader->drain();
    std::this_thread::sleep_for(20ms);
    return log->lines() == lines;
  }
};

// A tag whose exchanges can be held on the platform thread until the test lets them go.
class HeldTag final : public NFCTag {
 public:
  explicit HeldTag(std::shared_ptr<NFCTag> tag) : tag_(std::move(tag)) {}
  asio::awaitable<Bytes> transceive(Bytes data) override {
    if (hold_.exchange(false)) {
      reached_.set_value();
      release_.wait();
    }
    co_return co_await tag_->transceive(std::move(data));
  }
  // The next exchange waits on the platform thread until released; `reached` tells when it does.
  void holdNext() { hold_ = true; }
  std::future<void> reached() { return reached_.get_future(); }
  void release() { released_.set_value(); }

 private:
  std::shared_ptr<NFCTag> tag_;
  std::atomic<bool> hold_{false};
  std::promise<void> reached_;
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
};

TEST_F(HostConcurrency, DestroyedDuringARun) {
  std::promise<void> charging;
  host->after = [&](const std::string& line) {
    if (line == "charging OK 50") {
      charging.set_value();
    }
  };
  helper->unlock(kPassword);
  scanAndTouch();
  charging.get_future().wait();
  ASSERT_TRUE(destroyInTime());
  EXPECT_TRUE(quietAfterwards());
  EXPECT_FALSE(log->contains("finished"));  // the host hears nothing once destruction began
}

TEST_F(HostConcurrency, DestroyedWhileThePlatformHoldsAnExchange) {
  auto held = std::make_shared<HeldTag>(lock);
  std::future<void> reached = held->reached();
  host->after = [&](const std::string& line) {
    if (line.starts_with("discovered")) {
      held->holdNext();
    }
  };
  helper->unlock(kPassword);
  ASSERT_EQ(helper->startScan().status, ScanStatus::STARTED);
  reader->bringIntoField(held);
  ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);

  // The run waits for an answer that has not come: destruction cancels that wait.
  ASSERT_TRUE(destroyInTime());
  held->release();  // the answer now arrives for nobody
  EXPECT_TRUE(quietAfterwards());
}

TEST_F(HostConcurrency, DestroyedDuringTheFinalPause) {
  helper->unlock(kPassword);
  scanAndTouch();
  ASSERT_TRUE(time.waitForWaiting(1));
  ASSERT_TRUE(destroyInTime());
  EXPECT_EQ(time.waiting(), 0u);
  EXPECT_TRUE(quietAfterwards());
  EXPECT_FALSE(lock->lock().state().locked);
}

TEST_F(HostConcurrency, DestroyedDuringTheReArmWait) {
  ASSERT_EQ(helper->startScan().status, ScanStatus::STARTED);
  helper->endScan();
  ASSERT_TRUE(time.waitForWaiting(1));
  ASSERT_TRUE(destroyInTime());
  EXPECT_EQ(time.waiting(), 0u);
}

// The host destroys the adapter from inside one of its callbacks, on the adapter's own thread: the
// destructor returns, the run ends, the teardown finishes, and the host hears nothing more.
TEST_F(HostConcurrency, DestroyedFromInsideItsOwnCallback) {
  for (const std::string when : {"discovered", "charging OK 50", "finished"}) {
    SCOPED_TRACE(when);
    log = std::make_shared<Log>();
    host = std::make_shared<RecordingHost>(log);
    platform = std::make_shared<RecordingPlatform>(reader, log);
    helper = std::make_unique<IOSNFCHelper>(host, platform, IOSNFCHelperOptions{{}, time.pause()});
    std::promise<void> destroyed;
    host->after = [&, done = false](const std::string& line) mutable {
      if (!done && line.starts_with(when)) {
        done = true;
        helper.reset();
        destroyed.set_value();
      }
    };
    helper->unlock(kPassword);
    scanAndTouch();
    if (when == "finished") {
      ASSERT_TRUE(time.waitForWaiting(1));
      time.advance(2000ms);
    }
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    // The teardown lets go of the platform once it has finished.
    ASSERT_TRUE(eventually([&] { return platform.use_count() == 1; }));
    // Only the sheet and the end of the scan follow the callback: no other callback.
    const auto lines = log->lines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(when); });
    ASSERT_NE(it, lines.end());
    EXPECT_TRUE(std::all_of(std::next(it), lines.end(), [](const std::string& l) {
      return l.starts_with("sheet") || l.starts_with("end");
    })) << ::testing::PrintToString(lines);
    EXPECT_TRUE(quietAfterwards());
    reader->takeAway();
    reader->drain();
  }
}

TEST_F(HostConcurrency, StartScanFromTwoThreadsOpensOneScan) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<ScanStatus>> results;
  for (int i = 0; i < 2; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      start.wait();
      return helper->startScan().status;
    }));
  }
  go.set_value();
  std::vector<ScanStatus> statuses{results[0].get(), results[1].get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_THAT(statuses, ::testing::ElementsAre(ScanStatus::STARTED, ScanStatus::NOT_READY));
  EXPECT_EQ(reader->sessionsCreated(), 1u);
}

// Host operations, scans, contacts and time all at once; then destruction while time still runs.
TEST_F(HostConcurrency, HostOperationsRaceWithRunsAndReArms) {
  std::atomic<bool> stop{false};
  std::atomic<bool> stopClock{false};
  std::thread clock([&] {
    while (!stopClock) {
      time.advance(500ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread hostThread([&] {
    for (int i = 0; !stop; ++i) {
      switch (i % 6) {
        case 0:
          helper->unlock(kPassword);
          break;
        case 1:
          helper->lock(kPassword);
          break;
        case 2:
          helper->customDataOperation(CustomDataConfig::READ, nullptr);
          break;
        case 3:
          helper->cancel();
          break;
        case 4:
          helper->startScan();
          break;
        default:
          helper->setKey(kPassword, "supervisor");
          break;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  reader->bringIntoField(lock);
  EXPECT_TRUE(eventually([&] {
    const auto lines = log->lines();
    return std::count(lines.begin(), lines.end(), "finished") >= 3;
  }));
  stop = true;
  hostThread.join();
  // Destroyed while the clock still runs and a run or re-arm may be under way.
  const bool destroyed = destroyInTime();
  stopClock = true;
  clock.join();
  ASSERT_TRUE(destroyed);
  EXPECT_TRUE(quietAfterwards());
}

}  // namespace
}  // namespace tavrix::testing
