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
#include "tests/readers/unlock_support.h"
#include "tests/support/run_sync.h"

namespace tavrix::testing {
namespace {

class LibnfcUnlock : public LibnfcFixture {
 protected:
  // Each call builds a new reader whose alerts and errors land in the transcript, prefixed "sheet
  // " and "error ", so the tests can check what the user would be shown.
  std::shared_ptr<nfc::LibnfcReader> reader() {
    auto o = options();
    // The callbacks hold their own shared copy of the transcript rather than referring to the
    // fixture.
    o.showAlert = [t = transcript](const std::string& text) { t->add("sheet " + text); };
    o.showError = [t = transcript](const std::string& text) { t->add("error " + text); };
    return std::make_shared<nfc::LibnfcReader>(o);
  }

  // Read from the lock's config when the fixture is built; the base class has created `lock` by
  // then.
  const std::string password = lock->config().password;
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
};

TEST_F(LibnfcUnlock, WholeUnlockThroughLibnfcUnlocksTheLockWithTheProtocolsExchanges) {
  ASSERT_TRUE(lock->state().locked);
  // The number of exchanges a direct unlock with this password takes; the libnfc path must use
  // exactly as many.
  const std::uint64_t expected = directUnlockExchanges(password);
  {
    // The helper, and the reader it owns, is destroyed at the end of this block, before the lock
    // is checked.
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
  // The tag leaves after half the exchanges; if a direct unlock took 10 exchanges, the lock would
  // see 5 before the loss.
  emu.leaveAfter(expected / 2);
  {
    IOSNFCHelper helper(transcript, reader(), IOSNFCHelperOptions{{}, noPause()});
    helper.unlock(password);
    ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
    ASSERT_TRUE(transcript->waitFor("finished"));
  }
  EXPECT_TRUE(transcript->contains("error NFC 标签丢失"));
  EXPECT_FALSE(transcript->contains("controlling OK 100 UNLOCK"));
  // The lock counts exactly the exchanges made before the tag left, so none was retried after the
  // loss.
  EXPECT_EQ(lock->exchangeCount(), expected / 2);
  EXPECT_TRUE(eventually([&] { return !emu.fieldOn(); }));  // the scan ended
}

// The process lives on, and the next scan finds no reader.
TEST_F(LibnfcUnlock, ReaderVanishingMidRunShowsTagLostFinishesAndLeavesNoReader) {
  const std::uint64_t expected = directUnlockExchanges(password);
  // Here the reader device itself disappears at the same halfway point, rather than the tag.
  emu.vanishAfter(expected / 2);
  IOSNFCHelper helper(transcript, reader(), IOSNFCHelperOptions{{}, noPause()});
  helper.unlock(password);
  ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
  ASSERT_TRUE(transcript->waitFor("finished"));
  EXPECT_TRUE(transcript->contains("error NFC 标签丢失"));
  EXPECT_EQ(lock->exchangeCount(), expected / 2);
  // The run stopped before the unlock command, so the lock stays locked.
  EXPECT_TRUE(lock->state().locked);
  // The re-arm wait passes at once here; the reader has to be opened again and is gone.
  ScanStart again;
  // Retries until startScan stops answering NOT_READY, i.e. until the adapter accepts a new scan.
  EXPECT_TRUE(eventually([&] {
    again = helper.startScan();
    return again.status != ScanStatus::NOT_READY;
  }));
  // The adapter tries to open the reader again, and the error names the device path that is gone.
  EXPECT_EQ(again.status, ScanStatus::NO_READER);
  EXPECT_NE(again.error.find(emu.devicePath() + " does not exist"), std::string::npos)
      << again.error;
}

TEST_F(LibnfcUnlock, NoReaderIsReportedByStartScanAndTheAdapterStaysReady) {
  auto o = options();
  o.connstring = "pn532_uart:/dev/tavrix-no-such-reader";
  IOSNFCHelper helper(transcript, std::make_shared<nfc::LibnfcReader>(o),
                      IOSNFCHelperOptions{{}, noPause()});
  // Two attempts show that a failed start leaves the adapter able to try again, with the same
  // answer each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ScanStart s = helper.startScan();
    EXPECT_EQ(s.status, ScanStatus::NO_READER);
    EXPECT_NE(s.error.find("/dev/tavrix-no-such-reader"), std::string::npos) << s.error;
  }
  // No scan ever started, so no sheet and no error reached the transcript.
  EXPECT_TRUE(transcript->lines().empty());
}

}  // namespace
}  // namespace tavrix::testing
