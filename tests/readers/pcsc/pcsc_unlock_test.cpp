// The host adapter unchanged on PcscReader, through a real pcscd, the virtual reader driver and a
// virtual card with a simulated lock behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/readers/pcsc/pcsc_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/nfc_callbacks.h"
#include "tavrix/workflow/nfc_helper.h"
#include "tests/readers/unlock_support.h"
#include "tests/support/pcsc/pcsc_world.h"
#include "tests/support/pcsc/virtual_card.h"
#include "tests/support/run_sync.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

using Kind = VirtualCard::Kind;

class PcscUnlock : public ::testing::Test {
 protected:
  // enterPrivatePcscWorld returns an empty string when a private pcscd environment can be used.
  // Any other text is the reason it cannot, and the test is skipped with that reason rather than
  // failed.
  void SetUp() override {
    if (const std::string why = enterPrivatePcscWorld(); !why.empty()) {
      GTEST_SKIP() << "pcscd cannot run here: " << why;
    }
  }

  // Each call builds a fresh PcscReader. The alert and error hooks capture the transcript pointer
  // by value when this runs, so a test that swaps `transcript` must do it before calling reader().
  // Sheet texts become "sheet …" lines and error texts "error …" lines, which are the strings the
  // tests wait for and search.
  std::shared_ptr<pcsc::PcscReader> reader(pcsc::ExchangeKind kind,
                                           std::string name = "Virtual PCD 00 00") {
    pcsc::PcscOptions o;
    o.reader = std::move(name);
    o.exchange = kind;
    o.scanTimeLimit = 20s;
    o.showAlert = [t = transcript](const std::string& text) { t->add("sheet " + text); };
    o.showError = [t = transcript](const std::string& text) { t->add("error " + text); };
    return std::make_shared<pcsc::PcscReader>(o);
  }

  // Maps the virtual card's kind to the exchange kind the reader is told to use. Any kind other
  // than DIRECT_TRANSMIT maps to TRANSPARENT.
  static pcsc::ExchangeKind readerKind(Kind k) {
    return k == Kind::DIRECT_TRANSMIT ? pcsc::ExchangeKind::DIRECT_TRANSMIT
                                      : pcsc::ExchangeKind::TRANSPARENT;
  }

  // `lock` is declared before `password`, so the lock already exists when its config supplies the
  // password. Swapping these two declarations would read through a null pointer.
  std::shared_ptr<sim::SimulatedLock> lock = std::make_shared<sim::SimulatedLock>();
  const std::string password = lock->config().password;
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
};

// Each of these tests runs once per card kind.
const Kind kKinds[] = {Kind::DIRECT_TRANSMIT, Kind::TRANSPARENT};

std::string kindName(Kind k) {
  return k == Kind::DIRECT_TRANSMIT ? "direct transmit" : "transparent exchange";
}

// The scan opens before the lock arrives, as a user would hold it to the reader.
TEST_F(PcscUnlock, WholeUnlockThroughPcscdUnlocksTheLockWithTheProtocolsExchangesInBothKinds) {
  // This is the exchange count for the same unlock with the engine talking to a simulated lock
  // directly. The run through pcscd must match it exactly, so the reader path adds no frames and
  // drops none.
  const std::uint64_t expected = directUnlockExchanges(password);
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    // A new lock, daemon and card for each kind, so the first pass's unlocked state and card
    // cannot carry into the second.
    auto l = std::make_shared<sim::SimulatedLock>();
    Pcscd daemon;
    ASSERT_EQ(daemon.start(), "");
    VirtualCard card(l, kind, Pcscd::kFirstPort);
    auto t = std::make_shared<Transcript>();
    // The transcript is swapped before reader() is called below, so the new reader's hooks write
    // into this pass's transcript.
    transcript = t;
    {
      // The helper lives in an inner scope, so it and its reader are destroyed before the lock is
      // checked.
      IOSNFCHelper helper(t, reader(readerKind(kind)), IOSNFCHelperOptions{{}, noPause()});
      helper.unlock(password);
      ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
      // The test waits for the prompt sheet before inserting the card, so the card arrives into a
      // scan that is already open.
      ASSERT_TRUE(t->waitFor("sheet 请将 iPhone 靠近设备"));
      ASSERT_TRUE(card.insert());
      // If "finished" never comes, the daemon's log is printed with the failure.
      ASSERT_TRUE(t->waitFor("finished")) << daemon.log();
    }
    EXPECT_FALSE(l->state().locked);
    EXPECT_EQ(l->exchangeCount(), expected);
    // Each engine exchange was one frame through the reader; nothing else reached the lock.
    EXPECT_EQ(card.frames(), expected);
    EXPECT_TRUE(t->contains("controlling OK 100 UNLOCK"));
    EXPECT_TRUE(t->contains("sheet 开锁成功"));
    EXPECT_EQ(t->lines().back(), "finished");
  }
}

TEST_F(PcscUnlock, CardRemovedMidRunShowsTagLostAndFinishesInBothKinds) {
  const std::uint64_t expected = directUnlockExchanges(password);
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    auto l = std::make_shared<sim::SimulatedLock>();
    Pcscd daemon;
    ASSERT_EQ(daemon.start(), "");
    VirtualCard card(l, kind, Pcscd::kFirstPort);
    ASSERT_TRUE(card.insert());
    card.leaveAfter(expected / 2);
    auto t = std::make_shared<Transcript>();
    transcript = t;
    {
      IOSNFCHelper helper(t, reader(readerKind(kind)), IOSNFCHelperOptions{{}, noPause()});
      helper.unlock(password);
      ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
      ASSERT_TRUE(t->waitFor("finished"));
    }
    EXPECT_TRUE(t->contains("error NFC 标签丢失"));
    EXPECT_FALSE(t->contains("controlling OK 100 UNLOCK"));
    EXPECT_EQ(l->exchangeCount(), expected / 2);
    EXPECT_TRUE(l->state().locked);
  }
}

TEST_F(PcscUnlock, NoPcscdIsReportedByStartScanNamingTheService) {
  IOSNFCHelper helper(transcript, reader(pcsc::ExchangeKind::AUTO),
                      IOSNFCHelperOptions{{}, noPause()});
  // A second attempt shows the failure is reported on every startScan call, not only the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ScanStart s = helper.startScan();
    EXPECT_EQ(s.status, ScanStatus::NO_READER);
    EXPECT_NE(s.error.find("pcscd, the PC/SC service, is not running"), std::string::npos)
        << s.error;
  }
  // No sheet or error hook ran. The missing service is reported only through startScan's result.
  EXPECT_TRUE(transcript->lines().empty());
}

// No reader at first; the same reader object finds the one that comes later. (Debian's pcscd
// does not re-read its reader configuration while running, so the reader comes with a daemon
// started later, as pcscd is started on demand.)
TEST_F(PcscUnlock, NoReaderIsReportedAndAReaderThatComesLaterIsFound) {
  auto r = reader(pcsc::ExchangeKind::TRANSPARENT, "virtual pcd");
  IOSNFCHelper helper(transcript, r, IOSNFCHelperOptions{{}, noPause()});
  helper.unlock(password);
  {
    // Pcscd(0) runs with no reader at all. It is stopped when this scope ends, before the daemon
    // that has a reader starts.
    Pcscd empty(0);
    ASSERT_EQ(empty.start(), "");
    const ScanStart none = helper.startScan();
    EXPECT_EQ(none.status, ScanStatus::NO_READER);
    EXPECT_NE(none.error.find("No PC/SC reader matches \"virtual pcd\" (the service lists no "
                              "reader)"),
              std::string::npos)
        << none.error;
  }
  Pcscd daemon;
  ASSERT_EQ(daemon.start(), "");
  // This is the same helper and reader object that reported no reader above. This scan finds the
  // reader that came with the new daemon.
  EXPECT_EQ(helper.startScan().status, ScanStatus::STARTED);
  EXPECT_EQ(r->readerName(), "Virtual PCD 00 00");
  VirtualCard card(lock, Kind::TRANSPARENT, Pcscd::kFirstPort);
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(transcript->waitFor("finished"));
  EXPECT_FALSE(lock->state().locked);
}

// The connection fails or the card is of another kind: the scan ends with the adapter's text.
TEST_F(PcscUnlock, CardsTheReaderCannotCarryFramesToEndTheScanWithTheirText) {
  struct Case {
    const char* what;
    Kind cardKind;
    pcsc::ExchangeKind chosen;
    Bytes atr;
    const char* text;
  };
  // In the first case, an ISO14443-4 ATR is refused as not the expected tag type. In the second, a
  // direct-transmit card paired with a reader forced to transparent exchange fails to connect.
  const Case cases[] = {
      {"ISO14443-4 card", Kind::TRANSPARENT, pcsc::ExchangeKind::TRANSPARENT, kIso14443_4Atr,
       "error 不是 NFC-A 标签"},
      {"transparent exchange on a direct-transmit reader", Kind::DIRECT_TRANSMIT,
       pcsc::ExchangeKind::TRANSPARENT, kStorageTagAtr, "error NFC 连接失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pcscd daemon;
    ASSERT_EQ(daemon.start(), "");
    VirtualCard card(lock, c.cardKind, Pcscd::kFirstPort, c.atr);
    ASSERT_TRUE(card.insert());
    auto t = std::make_shared<Transcript>();
    transcript = t;
    IOSNFCHelper helper(t, reader(c.chosen), IOSNFCHelperOptions{{}, noPause()});
    helper.unlock(password);
    ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
    EXPECT_TRUE(t->waitFor(c.text)) << ::testing::PrintToString(t->lines());
    // Zero frames means the scan ended before any command reached the card.
    EXPECT_EQ(card.frames(), 0u);
  }
  // Both cases share the fixture's lock, which stays locked.
  EXPECT_TRUE(lock->state().locked);
}

}  // namespace
}  // namespace tavrix::testing
