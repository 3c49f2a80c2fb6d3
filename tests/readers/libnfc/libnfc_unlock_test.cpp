// The host adapter unchanged on LibnfcReader: a whole unlock through real libnfc and the emulated
// PN532, and a lock that leaves the field mid-run.

#include <algorithm>
#include <any>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/nfc_callbacks.h"
#include "tavrix/workflow/nfc_helper.h"
#include "tests/readers/libnfc/libnfc_fixture.h"
#include "tests/support/run_sync.h"

namespace tavrix::testing {
namespace {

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
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, 20s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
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
PauseFunction noPause() {
  return [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
}

// The same unlock with the engine talking to a lock directly, for the exchange count.
std::uint64_t directUnlockExchanges(const std::string& password) {
  struct Direct : NFCHelper {
    Direct(std::shared_ptr<sim::SimulatedLock> l)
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

class LibnfcUnlock : public LibnfcFixture {
 protected:
  std::shared_ptr<nfc::LibnfcReader> reader() {
    auto o = options();
    o.showAlert = [t = transcript](const std::string& text) { t->add("sheet " + text); };
    o.showError = [t = transcript](const std::string& text) { t->add("error " + text); };
    return std::make_shared<nfc::LibnfcReader>(o);
  }

  const std::string password = lock->config().password;
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
};

TEST_F(LibnfcUnlock, WholeUnlockThroughLibnfcUnlocksTheLockWithTheProtocolsExchanges) {
  ASSERT_TRUE(lock->state().locked);
  const std::uint64_t expected = directUnlockExchanges(password);
  {
    IOSNFCHelper helper(transcript, reader(), IOSNFCHelperOptions{{}, noPause()});
    helper.unlock(password);
    ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
    ASSERT_TRUE(transcript->waitFor("finished"));
  }
  EXPECT_FALSE(lock->state().locked);
  EXPECT_EQ(lock->exchangeCount(), expected);
  // Each engine exchange was one raw frame on the reader; nothing else reached the lock.
  EXPECT_EQ(rawFramesSent(emu).size(), expected);
  const auto lines = transcript->lines();
  EXPECT_EQ(lines.front(), "sheet 请将 iPhone 靠近设备");
  EXPECT_TRUE(transcript->contains("controlling OK 100 UNLOCK"));
  EXPECT_TRUE(transcript->contains("sheet 开锁成功"));
  EXPECT_EQ(lines.back(), "finished");
  EXPECT_TRUE(eventually([&] { return !emu.fieldOn(); }));  // the scan ended
}

TEST_F(LibnfcUnlock, LockLeavingMidRunShowsTagLostAndFinishes) {
  const std::uint64_t expected = directUnlockExchanges(password);
  emu.leaveAfter(expected / 2);
  {
    IOSNFCHelper helper(transcript, reader(), IOSNFCHelperOptions{{}, noPause()});
    helper.unlock(password);
    ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
    ASSERT_TRUE(transcript->waitFor("finished"));
  }
  EXPECT_TRUE(transcript->contains("error NFC 标签丢失"));
  EXPECT_FALSE(transcript->contains("controlling OK 100 UNLOCK"));
  EXPECT_EQ(lock->exchangeCount(), expected / 2);
  EXPECT_TRUE(eventually([&] { return !emu.fieldOn(); }));  // the scan ended
}

// The process lives on, and the next scan finds no reader.
TEST_F(LibnfcUnlock, ReaderVanishingMidRunShowsTagLostFinishesAndLeavesNoReader) {
  const std::uint64_t expected = directUnlockExchanges(password);
  emu.vanishAfter(expected / 2);
  IOSNFCHelper helper(transcript, reader(), IOSNFCHelperOptions{{}, noPause()});
  helper.unlock(password);
  ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
  ASSERT_TRUE(transcript->waitFor("finished"));
  EXPECT_TRUE(transcript->contains("error NFC 标签丢失"));
  EXPECT_EQ(lock->exchangeCount(), expected / 2);
  EXPECT_TRUE(lock->state().locked);
  // The re-arm wait passes at once here; the reader has to be opened again and is gone.
  ScanStart again;
  EXPECT_TRUE(eventually([&] {
    again = helper.startScan();
    return again.status != ScanStatus::NOT_READY;
  }));
  EXPECT_EQ(again.status, ScanStatus::NO_READER);
  EXPECT_NE(again.error.find(emu.devicePath() + " does not exist"), std::string::npos)
      << again.error;
}

TEST_F(LibnfcUnlock, NoReaderIsReportedByStartScanAndTheAdapterStaysReady) {
  auto o = options();
  o.connstring = "pn532_uart:/dev/tavrix-no-such-reader";
  IOSNFCHelper helper(transcript, std::make_shared<nfc::LibnfcReader>(o),
                      IOSNFCHelperOptions{{}, noPause()});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ScanStart s = helper.startScan();
    EXPECT_EQ(s.status, ScanStatus::NO_READER);
    EXPECT_NE(s.error.find("/dev/tavrix-no-such-reader"), std::string::npos) << s.error;
  }
  EXPECT_TRUE(transcript->lines().empty());
}

}  // namespace
}  // namespace tavrix::testing
