/*
 * Drives IOSNFCHelper and its host adapter against a simulated reader and lock, checking the text
 * lines that the recording host and platform append to a shared log. Each test queues an
 * operation, opens a scan and brings the lock into the field. It then steps a controllable clock
 * past the engine's 2000 ms final pause and the 2000 ms wait before a scan may reopen.
 * Parameterised suites cover key changes, hand-overs during a run, the ways a scan ends and the
 * kinds of detection. One test runs on real clocks.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrix/host/host_adapter.h"
#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/sim/lock_objects.h"
#include "tests/host/host_fixture.h"
#include "tests/support/run_sync.h"

namespace tavrix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Detection = sim::SimulatedReader::Detection;
using EndedBy = sim::SimulatedReader::EndedBy;

// The default lock's password, so operations built from it are accepted by any lock made from a
// default config.
const std::string kPassword = sim::LockConfig{}.password;
const std::string kInvitation = "sheet 请将 iPhone 靠近设备";
const std::string kDiscoveredSheet = "sheet 检测到设备，ID = 81985529216486895";
// The report for a default lock: its identity in decimal, marked new, with a signal of 64.
const std::string kDiscovered = "discovered 81985529216486895 new=true rssi=64";

// Returns customDataSize bytes counting up from 0xA0. With the 56 bytes the size check demands,
// the last byte is 0xD7, so no value wraps.
Bytes block() {
  Bytes b(IOSNFCHelper::customDataSize);
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return b;
}

class HostAdapter : public HostTest {};

// Names each instance after its case, giving test names such as KeyChange/Accepted.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

// Takes a plain function pointer, so only lambdas without captures can be passed.
sim::LockConfig lockWith(void (*change)(sim::LockConfig&)) {
  sim::LockConfig config;
  change(config);
  return config;
}

TEST_F(HostAdapter, UnlockFromStartScanToFinishedShowsEveryTextAndCallsTheHostInOrder) {
  helper->unlock(kPassword);
  scanAndTouch();
  ASSERT_TRUE(time.waitForWaiting(1))
      << ::testing::PrintToString(log->lines());  // the engine's final pause
  // Each reading shows its sheet text before the host is told of it: four charging steps of 25%,
  // then five motor steps from 0%, the last shown as success.
  EXPECT_THAT(log->lines(), ElementsAre(kInvitation, kDiscoveredSheet, kDiscovered,  //
                                        "sheet 充电中（25%）", "charging OK 25",     //
                                        "sheet 充电中（50%）", "charging OK 50",     //
                                        "sheet 充电中（75%）", "charging OK 75",     //
                                        "sheet 充电中（100%）", "charging OK 100",   //
                                        "sheet 开锁中（0%）", "controlling OK 0 UNLOCK",
                                        "sheet 开锁中（25%）", "controlling OK 25 UNLOCK",
                                        "sheet 开锁中（50%）", "controlling OK 50 UNLOCK",
                                        "sheet 开锁中（75%）", "controlling OK 75 UNLOCK",
                                        "sheet 开锁成功", "controlling OK 100 UNLOCK"));

  // The final pause lasts 2000 ms. One millisecond short of it nothing is reported, and the last
  // millisecond releases finished.
  time.advance(1999ms);
  EXPECT_EQ(time.waiting(), 1u);
  EXPECT_FALSE(log->contains("finished"));
  time.advance(1ms);
  ASSERT_TRUE(log->waitFor("finished"));
  // Index 21 skips the three discovery lines and the nine pairs of sheet and report lines listed
  // above.
  EXPECT_THAT(linesFrom(21), ElementsAre("end", "finished"));
  EXPECT_FALSE(lock->lock().state().locked);
  reader->drain();
  ASSERT_EQ(reader->scanEnds().size(), 1u);
  // Exactly one scan end, closed without an error text since the run succeeded.
  EXPECT_EQ(reader->scanEnds()[0].errorMessage, std::nullopt);
}

TEST_F(HostAdapter, LockThenUnlockBeforeContactRunsOnlyTheUnlock) {
  // The unlock replaces the lock queued just before it, while no lock is in the field yet.
  helper->lock(kPassword);
  helper->unlock(kPassword);
  scanAndTouch();
  finishRun();
  const auto lines = log->lines();
  EXPECT_TRUE(
      inOrder(lines, {"sheet 开锁中（0%）", "sheet 开锁成功", "controlling OK 100 UNLOCK"}));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("关锁"), std::string::npos) << line;
    // The leading space makes this match only LOCK reports, since unlock reports end in UNLOCK.
    EXPECT_FALSE(line.ends_with(" LOCK")) << line;
  }
  // The lock is closed by default at the start and ends open.
  EXPECT_FALSE(lock->lock().state().locked);
}

TEST_F(HostAdapter, ReadingsAreShownAsPercentagesUntilTheMotorIsDone) {
  // With a charge step of 370 the readings show as 37% and 74%, and a motor step of 99 shows as
  // 99% before success. The lock starts open so that locking has something to do.
  useLock(lockWith([](sim::LockConfig& c) {
    c.chargeStep = 370;
    c.motorStep = 99;
    c.locked = false;
  }));
  helper->lock(kPassword);
  scanAndTouch();
  finishRun();
  EXPECT_TRUE(inOrder(log->lines(), {"sheet 充电中（37%）", "charging OK 37",  //
                                     "sheet 充电中（74%）", "charging OK 74",  //
                                     "sheet 关锁中（99%）", "controlling OK 99 LOCK",
                                     "sheet 关锁成功", "controlling OK 100 LOCK"}));
  EXPECT_TRUE(lock->lock().state().locked);
}

struct KeyCase {
  const char* name;
  std::string sKey;
  std::vector<std::string> expected;
  std::size_t pauses;  // a refusal ends the scan at once: its re-arm waits beside the run
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeyChange : public HostAdapter, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyChange, IsShownAndReportedWithTheNewPassword) {
  // Sets the new password 654321, authorised by the case's secret. Only the default supervisor
  // secret is accepted.
  helper->setKey("654321", GetParam().sKey);
  scanAndTouch();
  finishRun(GetParam().pauses);
  // Starts at index 3, past the invitation and the two discovery lines.
  EXPECT_THAT(linesFrom(3), ElementsAreArray(GetParam().expected));
}

// The refused case ends the scan with its error text before reporting UNAUTHORIZED, so its lines
// start with an end.
INSTANTIATE_TEST_SUITE_P(
    HostAdapter, KeyChange,
    ::testing::Values(KeyCase{"Accepted",
                              sim::LockConfig{}.supervisorSecret,
                              {"sheet 设置密码成功", "setKey OK 654321", "end", "finished"},
                              1},
                      KeyCase{"Refused",
                              "not the secret",
                              {"end 验证失败", "setKey UNAUTHORIZED 654321", "end", "finished"},
                              2}),
    caseName<KeyCase>);

TEST_F(HostAdapter, CustomDataWrittenIsReadBackAndTheWriterGetsItsOwnObject) {
  const DataRef written = IOSNFCHelper::byteArrayToNSData(block());
  helper->customDataOperation(CustomDataConfig::WRITE, written);
  scanAndTouch();
  ASSERT_TRUE(log->waitFor("end"));
  // The write reports its 56 bytes, shows its success text and ends the scan, with no finished
  // yet.
  EXPECT_THAT(linesFrom(3), ElementsAre("customData OK WRITE 56", "sheet 写数据成功", "end"));
  // The host gets back a data reference equal to the one handed to the write.
  EXPECT_EQ(host->lastData(), written);
  // The configuration word, then the bytes as big-endian words.
  EXPECT_EQ(
      lock->customDataWords(),
      (Words{1, 0xA0A1A2A3, 0xA4A5A6A7, 0xA8A9AAAB, 0xACADAEAF, 0xB0B1B2B3, 0xB4B5B6B7, 0xB8B9BABB,
             0xBCBDBEBF, 0xC0C1C2C3, 0xC4C5C6C7, 0xC8C9CACB, 0xCCCDCECF, 0xD0D1D2D3, 0xD4D5D6D7}));

  // The handler ended the scan itself: its re-arm and the run's final pause run side by side.
  finishRun(2);

  // This time the operation comes after the lock has been discovered; the run waits for it.
  reader->takeAway();
  // Counts the lines logged so far, so the second contact's lines can be picked out.
  const std::size_t before = log->lines().size();
  // Retried until the adapter accepts a new scan.
  ASSERT_TRUE(eventually([&] { return helper->startScan().status == ScanStatus::STARTED; }));
  reader->bringIntoField(lock);
  // Three new lines are expected: the invitation and the two discovery lines, with no operation
  // pending yet.
  ASSERT_TRUE(eventually([&] { return log->lines().size() == before + 3; }));
  helper->customDataOperation(CustomDataConfig::READ, nullptr);
  // Two pauses again, because the read handler ends the scan itself, as the write did.
  ASSERT_TRUE(time.waitForWaiting(2)) << ::testing::PrintToString(log->lines());
  EXPECT_THAT(linesFrom(before), ElementsAre(kInvitation, kDiscoveredSheet, kDiscovered,
                                             "customData OK READ 56", "sheet 读数据成功", "end"));
  // The read returns the bytes written earlier, so the lock kept them.
  EXPECT_EQ(IOSNFCHelper::nsDataToByteArray(host->lastData()), block());
  // A read request leaves only the configuration word 2, followed by fourteen zero words.
  Words readRequest(15, 0);
  readRequest[0] = 2;
  EXPECT_EQ(lock->customDataWords(), readRequest);
}

TEST_F(HostAdapter, CustomDataTheLockDoesNotAnswerIsAnErrorEndingTheScanWithTheOperationWord) {
  // From the custom-data exchange on, the lock gives no answer, so the report carries ERROR and
  // null data.
  lock->silentFromCustomData();
  helper->customDataOperation(CustomDataConfig::WRITE, IOSNFCHelper::byteArrayToNSData(block()));
  scanAndTouch();
  finishRun(2);
  // The error ends the scan with its text, then the run logs a plain end and finished.
  EXPECT_THAT(linesFrom(3),
              ElementsAre("customData ERROR WRITE null", "end 写数据失败", "end", "finished"));
}

TEST_F(HostAdapter, CustomDataOfAnyOtherSizeIsRejectedAndChangesNothing) {
  helper->unlock(kPassword);
  // Tries sizes one below and one above 56. Each must throw before it can replace the pending
  // unlock.
  for (const std::size_t size : {std::size_t{55}, std::size_t{57}}) {
    try {
      helper->customDataOperation(CustomDataConfig::READ,
                                  IOSNFCHelper::byteArrayToNSData(Bytes(size, 1)));
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Custom data size must be 56");
    }
  }
  // The unlock is still the pending operation, under its own word.
  scanAndTouch();
  finishRun();
  EXPECT_TRUE(inOrder(log->lines(), {"sheet 开锁成功", "controlling OK 100 UNLOCK", "finished"}));
  EXPECT_FALSE(log->contains("sheet 读数据成功"));
}

TEST_F(HostAdapter, CustomDataTaskWhoseUserCannotBeSelectedGivesTheHostOnlyFinished) {
  sim::Faults faults;
  // The lock refuses the user-type object, so the custom-data task cannot select its user and
  // reports nothing but end and finished.
  faults.refusedObjects = {sim::object::kUserType};
  lock->lock().setFaults(faults);
  helper->customDataOperation(CustomDataConfig::READ, nullptr);
  scanAndTouch();
  finishRun();
  EXPECT_THAT(log->lines(),
              ElementsAre(kInvitation, kDiscoveredSheet, kDiscovered, "end", "finished"));
}

TEST_F(HostAdapter, IdentityIsUnsignedDecimalAndAMissingSignalIsZero) {
  struct Case {
    std::uint64_t id;
    std::uint32_t rssi;
    std::string expected;
  };
  // One identity has the top bit set and the other has all bits set; both must print as unsigned
  // decimals. A signal of 0x7F is reported as 127, and one of 0x10000 as 0.
  for (const Case& c :
       {Case{0x8000000000000000ull, 0x7F, "9223372036854775808 new=false rssi=127"},
        Case{0xFFFFFFFFFFFFFFFFull, 0x10000, "18446744073709551615 new=false rssi=0"}}) {
    SCOPED_TRACE(c.expected);
    // Each case builds a fresh log, reader and helper, so the expected lines start from an empty
    // log.
    log = std::make_shared<Log>();
    reader = std::make_shared<sim::SimulatedReader>();
    helper = std::make_unique<IOSNFCHelper>(std::make_shared<RecordingHost>(log),
                                            std::make_shared<RecordingPlatform>(reader, log),
                                            IOSNFCHelperOptions{{}, time.pause()});
    sim::LockConfig config;
    config.id = c.id;
    config.isNew = false;
    config.rssi = c.rssi;
    useLock(config);
    // Clears any pending operation, so the run only reads the identity.
    helper->cancel();
    scanAndTouch();
    ASSERT_TRUE(log->waitFor("discovered " + c.expected));
    EXPECT_THAT(log->lines(),
                ElementsAre(kInvitation,
                            "sheet 检测到设备，ID = " + c.expected.substr(0, c.expected.find(' ')),
                            "discovered " + c.expected));
    helper.reset();  // with no task the run keeps reading the identity until stopped
  }
}

TEST_F(HostAdapter, CancelDropsTheWaitingOperationButNotTheOneRunning) {
  // Cancels from inside the first charging report, while the unlock is already running.
  host->after = [this](const std::string& line) {
    if (line == "charging OK 25") {
      helper->cancel();
    }
  };
  helper->unlock(kPassword);
  scanAndTouch();
  finishRun();
  // The running unlock still completes, and the run ends normally.
  EXPECT_TRUE(inOrder(log->lines(), {"controlling OK 100 UNLOCK", "end", "finished"}));
  EXPECT_FALSE(lock->lock().state().locked);
  reader->drain();
  EXPECT_EQ(reader->scanEnds().size(), 1u);
}

TEST_F(HostAdapter, HostCallbacksThatThrowDoNotStopTheRun) {
  // With throwing set the host callbacks throw, yet every report below is still expected in order.
  host->throwing = true;
  helper->unlock(kPassword);
  scanAndTouch();
  finishRun();
  EXPECT_TRUE(inOrder(log->lines(), {kDiscovered, "charging OK 100", "controlling OK 100 UNLOCK",
                                     "end", "finished"}));
  EXPECT_FALSE(lock->lock().state().locked);
}

TEST_F(HostAdapter, OnFinishedEmptiesTheLabelsBeforeEndingTheScanAndTellingTheHost) {
  helper.reset();
  // The helper is reset and a bare adapter is built on the fixture's host and platform, so its
  // labels can be read.
  host_detail::HostAdapter adapter(host, platform, {{}, time.pause()});
  std::mutex mutex;
  std::vector<std::string> seen;
  // Records an event together with both labels at that moment. The mutex guards against calls from
  // the run's thread.
  const auto note = [&](const std::string& what) {
    const std::lock_guard guard(mutex);
    seen.push_back(what + " [" + adapter.controlLabel() + "|" + adapter.customDataLabel() + "]");
  };
  platform->onEnd = [&] { note("end"); };
  host->after = [&](const std::string& line) {
    if (line == "finished") {
      note("finished");
    }
  };

  // Both operations wait at once, so both labels are set before the scan.
  adapter.customDataOperation(CustomDataConfig::READ, nullptr);
  adapter.unlock(kPassword);
  note("before");
  ASSERT_EQ(adapter.startScan().status, ScanStatus::STARTED);
  reader->bringIntoField(lock);
  finishRun();
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard guard(mutex);
    return seen.size() == 3;
  }));
  adapter.shutDown();
  // Only the first three entries are compared, as later events may follow.
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre("before [开锁|读数据]", "end [|]", "finished [|]"));
}

struct HandOverCase {
  const char* name;
  bool lockedAtStart;
  // Queues the operation the run starts with.
  void (*start)(IOSNFCHelper&);
  std::string when;  // a host call, or "request": the custom-data request reaching the lock
  // Queues the competing operation when the trigger arrives.
  void (*other)(IOSNFCHelper&);
  std::vector<std::string> expected;
  std::string otherWord;  // must appear in no text of the run
  // The number of pauses finishRun must wait for: 2 when the first operation ends the scan itself.
  std::size_t pauses;
  friend void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }
};

class HandOverDuringRun : public HostAdapter, public ::testing::WithParamInterface<HandOverCase> {};

// The sheet names what the lock is doing, whatever the host asks for next.
TEST_P(HandOverDuringRun, RunningOperationKeepsItsOwnWord) {
  const HandOverCase& c = GetParam();
  // The unary plus turns both capture-less lambdas into function pointers, so the conditional has
  // one type.
  useLock(lockWith(c.lockedAtStart ? +[](sim::LockConfig&) {}
                                   : +[](sim::LockConfig& config) { config.locked = false; }));
  host->after = [&](const std::string& line) {
    if (line == c.when) {
      c.other(*helper);
    }
  };
  // For the request trigger, fires the competing operation when the custom-data request reaches
  // the lock.
  lock->onCustomDataRequest = [&] {
    if (c.when == "request") {
      c.other(*helper);
    }
  };
  c.start(*helper);
  scanAndTouch();
  finishRun(c.pauses);
  const auto lines = log->lines();
  EXPECT_TRUE(inOrder(lines, c.expected)) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(c.otherWord), std::string::npos) << line;
  }
}

// In the first case an unlock is queued at the first charging report while a lock runs on an open
// lock. In the second a read is queued as the write request reaches the lock. Neither competing
// word may show.
INSTANTIATE_TEST_SUITE_P(
    Operations, HandOverDuringRun,
    ::testing::Values(HandOverCase{"LockThenUnlock",
                                   false,
                                   [](IOSNFCHelper& h) { h.lock(kPassword); },
                                   "charging OK 25",
                                   [](IOSNFCHelper& h) { h.unlock(kPassword); },
                                   {"sheet 关锁中（0%）", "sheet 关锁中（75%）", "sheet 关锁成功",
                                    "controlling OK 100 LOCK"},
                                   "开锁",
                                   1},
                      HandOverCase{"WriteThenRead",
                                   true,
                                   [](IOSNFCHelper& h) {
                                     h.customDataOperation(
                                         CustomDataConfig::WRITE,
                                         IOSNFCHelper::byteArrayToNSData(block()));
                                   },
                                   "request",
                                   [](IOSNFCHelper& h) {
                                     h.customDataOperation(CustomDataConfig::READ, nullptr);
                                   },
                                   {"customData OK WRITE 56", "sheet 写数据成功"},
                                   "读数据",
                                   2}),
    caseName<HandOverCase>);

TEST_F(HostAdapter, OperationHandedOverFromFinishedRunsAtTheNextContactOneFromAReportDoesNot) {
  // Keeps the lock from being queued again at the second run's finished.
  bool queued = false;
  host->after = [&](const std::string& line) {
    if (line == "charging OK 50") {
      // Queued from a report, this read is dropped and never reaches the lock.
      helper->customDataOperation(CustomDataConfig::READ, nullptr);
    } else if (line == "finished" && !queued) {
      queued = true;
      // Queued from finished, this lock is kept and runs at the next contact.
      helper->lock(kPassword);
    }
  };
  helper->unlock(kPassword);
  scanAndTouch();
  finishRun();
  ASSERT_FALSE(lock->lock().state().locked);

  // The next contact: the lock stays in the field, and the scan may open after the re-arm wait.
  ASSERT_TRUE(time.waitForWaiting(1)) << ::testing::PrintToString(log->lines());
  time.advance(2000ms);
  ASSERT_TRUE(eventually([&] { return helper->startScan().status == ScanStatus::STARTED; }));
  const auto finishedCount = [&] {
    const auto lines = log->lines();
    return std::count(lines.begin(), lines.end(), "finished");
  };
  // The second run's final pause; releasing it brings the second finished.
  ASSERT_TRUE(time.waitForWaiting(1)) << ::testing::PrintToString(log->lines());
  time.advance(2000ms);
  ASSERT_TRUE(eventually([&] { return finishedCount() == 2; }));
  EXPECT_TRUE(lock->lock().state().locked);
  EXPECT_TRUE(inOrder(log->lines(), {"controlling OK 100 UNLOCK", "finished", "sheet 关锁成功",
                                     "controlling OK 100 LOCK", "finished"}));
  for (const auto& line : log->lines()) {
    // The read queued from the report never produced a custom-data line.
    EXPECT_EQ(line.find("customData"), std::string::npos) << line;
  }
}

// A contact made while the run before it is still ending (its scan being closed, the run not yet
// over) starts a run of its own once that one is over; it used to find the run still under way
// and was dropped, leaving the host waiting for a `finished` that never came.
TEST_F(HostAdapter, ContactWhileThePreviousRunEndsStartsARunOnceThatOneIsOver) {
  // The scans keep the hook until the helper goes, after this body's locals.
  platform->onEnd = [this, touchedAgain = std::make_shared<bool>(false)] {
    // exchange returns the old value, so only the first end runs the body. The flag is shared
    // because the call operator cannot change a captured copy.
    if (std::exchange(*touchedAgain, true)) {
      return;
    }
    // Inside the first run's end: the user closes the sheet and opens the next scan once the
    // adapter is ready again; the lock, still in the field, is detected and connected at once.
    reader->userCloses();
    EXPECT_TRUE(eventually([&] {
      // Each poll advances past the 2000 ms re-arm wait until the adapter takes the new scan.
      time.advance(2000ms);
      return helper->startScan().status == ScanStatus::STARTED;
    }));
    // The detection and the connection reach the adapter; then a run launched elsewhere has time
    // to try its luck while this one still holds the engine.
    reader->drain();
    std::this_thread::sleep_for(100ms);
  };
  helper->unlock(kPassword);
  scanAndTouch();
  finishRun();
  const auto count = [&](const std::string& prefix) {
    const auto lines = log->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // The second run reads the lock's identity until it leaves the field (no operation waits).
  ASSERT_TRUE(eventually([&] { return count("discovered") == 2; }))
      << ::testing::PrintToString(log->lines());
  // The second run ends only once the lock leaves, and each poll advances the clock past its
  // pauses.
  reader->takeAway();
  EXPECT_TRUE(eventually([&] {
    time.advance(2000ms);
    return count("finished") == 2;
  })) << ::testing::PrintToString(log->lines());
}

TEST_F(HostAdapter, ExchangeBeforeAnyConnectionIsEmptyAtOnceAndEndsNothing) {
  helper.reset();
  host_detail::HostAdapter adapter(host, platform, {{}, time.pause()});
  ASSERT_EQ(adapter.startScan().status, ScanStatus::STARTED);
  // No tag is connected, so the bridge answers with an empty reply and logs no end.
  EXPECT_TRUE(runSync(adapter.makeTagBridge()->transceive({0x47, 0x11})).empty());
  reader->drain();
  EXPECT_THAT(log->lines(), ElementsAre(kInvitation));
  adapter.shutDown();
}

// ------------------------------------------------------------------------------------------
// The scan cycle

TEST_F(HostAdapter, SecondStartScanWhileOneIsOpenDoesNothing) {
  EXPECT_EQ(helper->startScan().status, ScanStatus::STARTED);
  // Refused while the first scan is open, and no second session is created.
  EXPECT_EQ(helper->startScan().status, ScanStatus::NOT_READY);
  EXPECT_EQ(reader->sessionsCreated(), 1u);
  EXPECT_THAT(log->lines(), ElementsAre(kInvitation));
}

TEST_F(HostAdapter, EndScanBeforeAnyScanDoesNothing) {
  helper->endScan();
  helper->endScan("x");
  reader->drain();
  EXPECT_THAT(log->lines(), IsEmpty());
  // No re-arm wait was started, so the next start succeeds at once.
  EXPECT_EQ(time.waiting(), 0u);
  EXPECT_EQ(helper->startScan().status, ScanStatus::STARTED);
}

TEST_F(HostAdapter, NoReaderIsReportedAndTheNextStartScanMayTryAgainAtOnce) {
  reader->setNoReader("no NFC reader");
  const ScanStart refused = helper->startScan();
  EXPECT_EQ(refused.status, ScanStatus::NO_READER);
  EXPECT_EQ(refused.error, "no NFC reader");
  // Clearing the failure lets the next start succeed with no wait.
  reader->setNoReader(std::nullopt);
  EXPECT_EQ(helper->startScan().status, ScanStatus::STARTED);
}

struct EndCase {
  const char* name;
  void (*end)(IOSNFCHelper&, sim::SimulatedReader&);
  // Who the platform records as having ended the scan.
  EndedBy by;
};

class ScanEnd : public HostAdapter, public ::testing::WithParamInterface<EndCase> {};

// However a scan ends, the next one may start 2000 ms after the platform reported the end.
TEST_P(ScanEnd, NextScanMayStartTwoSecondsAfterTheEnd) {
  ASSERT_EQ(helper->startScan().status, ScanStatus::STARTED);
  GetParam().end(*helper, *reader);
  // Every way of ending starts one wait, and starts are refused until 2000 ms of it have passed.
  ASSERT_TRUE(time.waitForWaiting(1)) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(helper->startScan().status, ScanStatus::NOT_READY);
  time.advance(1999ms);
  EXPECT_EQ(helper->startScan().status, ScanStatus::NOT_READY);
  time.advance(1ms);
  // Polled, since the adapter may take a moment to react to the expired wait.
  EXPECT_TRUE(eventually([&] { return helper->startScan().status == ScanStatus::STARTED; }));
  EXPECT_EQ(reader->sessionsCreated(), 2u);
  ASSERT_FALSE(reader->scanEnds().empty());
  // The platform records who ended the first scan: the owner, the user or the time limit.
  EXPECT_EQ(reader->scanEnds()[0].by, GetParam().by);
}

INSTANTIATE_TEST_SUITE_P(
    HostAdapter, ScanEnd,
    ::testing::Values(
        EndCase{"EndScan", [](IOSNFCHelper& h, sim::SimulatedReader&) { h.endScan(); },
                EndedBy::OWNER},
        EndCase{"EndScanWithText",
                [](IOSNFCHelper& h, sim::SimulatedReader&) { h.endScan("stop"); }, EndedBy::OWNER},
        EndCase{"UserCloses", [](IOSNFCHelper&, sim::SimulatedReader& r) { r.userCloses(); },
                EndedBy::USER},
        EndCase{"TimeLimit", [](IOSNFCHelper&, sim::SimulatedReader& r) { r.expireTimeLimit(); },
                EndedBy::TIME_LIMIT}),
    caseName<EndCase>);

struct ContactCase {
  const char* name;
  void (*prepare)(sim::SimulatedReader&);
  // The start of the log once the platform has delivered everything; all of it without a run.
  std::vector<std::string> expected;
  // Whether the detection starts a run against the lock.
  bool runs;
};

class Contact : public HostAdapter, public ::testing::WithParamInterface<ContactCase> {};

TEST_P(Contact, DetectionAndConnection) {
  helper->unlock(kPassword);
  GetParam().prepare(*reader);
  scanAndTouch();
  if (GetParam().runs) {
    // A run was started, so the test waits for its final pause to get all its readings into the
    // log.
    ASSERT_TRUE(time.waitForWaiting(1)) << ::testing::PrintToString(log->lines());
  }
  reader->drain();
  if (GetParam().runs) {
    EXPECT_TRUE(inOrder(log->lines(), GetParam().expected));
    EXPECT_FALSE(lock->lock().state().locked);
  } else {
    // Without a run the log must match exactly, and the lock sees no exchange.
    EXPECT_THAT(log->lines(), ElementsAreArray(GetParam().expected));
    EXPECT_EQ(lock->lock().exchangeCount(), 0u);
  }
}

// With two tags the first is still connected, and an empty report or a non-tag changes nothing. A
// non-MIFARE tag or a failed connection ends the scan with its error text.
INSTANTIATE_TEST_SUITE_P(
    HostAdapter, Contact,
    ::testing::Values(
        ContactCase{"TwoTagsConnectOnlyTheFirst",
                    [](sim::SimulatedReader& r) { r.setNextDetection(Detection::TWO_TAGS); },
                    {kInvitation, kDiscoveredSheet, kDiscovered},
                    true},
        ContactCase{"EmptyReportChangesNothing",
                    [](sim::SimulatedReader& r) { r.setNextDetection(Detection::EMPTY); },
                    {kInvitation},
                    false},
        ContactCase{"NonTagChangesNothing",
                    [](sim::SimulatedReader& r) { r.setNextDetection(Detection::NON_TAG); },
                    {kInvitation},
                    false},
        ContactCase{"NonMiFareEndsTheScan",
                    [](sim::SimulatedReader& r) { r.setNextDetection(Detection::NON_MIFARE); },
                    {kInvitation, "end 不是 NFC-A 标签"},
                    false},
        ContactCase{"ConnectionErrorEndsTheScan",
                    [](sim::SimulatedReader& r) {
                      r.failNextConnection({100, "radio off"});
                    },
                    {kInvitation, "end NFC 连接失败"},
                    false}),
    caseName<ContactCase>);

TEST_F(HostAdapter, SendErrorMidRunEndsTheScanAsTagLostAndTheRunStillFinishes) {
  host->after = [this](const std::string& line) {
    if (line == kDiscovered) {
      // Fails a send three past the current count, once the run is charging.
      reader->failSendAt(reader->sends() + 3, {102, "tag response error"});
    }
  };
  helper->unlock(kPassword);
  scanAndTouch();
  finishRun(2);  // the lost tag ended the scan: its re-arm waits beside the run
  const auto lines = log->lines();
  // The lost tag ends the scan before the charging report carries ERROR with reading 0, and the
  // run still reports finished last.
  EXPECT_TRUE(inOrder(lines, {kDiscovered, "end NFC 标签丢失", "charging ERROR 0", "finished"}));
  EXPECT_EQ(lines.back(), "finished");
  // The lock is still locked, because the unlock never ran.
  EXPECT_TRUE(lock->lock().state().locked);
  reader->drain();
  ASSERT_FALSE(reader->scanEnds().empty());
  EXPECT_EQ(reader->scanEnds()[0].errorMessage, "NFC 标签丢失");
}

// One run on the real clocks: the engine's final pause and the re-arm wait take 2 s each.
TEST(HostAdapterRealTime, FinalPauseAndReArmTakeTwoSeconds) {
  using Clock = std::chrono::steady_clock;
  auto log = std::make_shared<Log>();
  auto reader = std::make_shared<sim::SimulatedReader>();
  auto platform = std::make_shared<RecordingPlatform>(reader, log);
  auto host = std::make_shared<RecordingHost>(log);
  std::mutex mutex;
  Clock::time_point lastReading;
  Clock::time_point finished;
  Clock::time_point ended;
  // Only the first run and the first end count: the lock stays in the field, so the scan opened
  // after the re-arm starts a second run at once.
  host->after = [&](const std::string& line) {
    // Callbacks run on the adapter's threads, so the time points are written under the mutex.
    const std::lock_guard lock(mutex);
    if (finished != Clock::time_point{}) {
      return;
    }
    (line == "finished" ? finished : lastReading) = Clock::now();
  };
  platform->onEnd = [&] {
    const std::lock_guard lock(mutex);
    // Only the first end is kept; the second run's end leaves it alone.
    if (ended == Clock::time_point{}) {
      ended = Clock::now();
    }
  };
  IOSNFCHelper helper(host, platform);
  helper.unlock(kPassword);
  ASSERT_EQ(helper.startScan().status, ScanStatus::STARTED);
  // A default lock, whose password matches kPassword.
  reader->bringIntoField(std::make_shared<sim::SimulatedLock>());
  ASSERT_TRUE(log->waitFor("finished"));
  ASSERT_TRUE(eventually([&] { return helper.startScan().status == ScanStatus::STARTED; }));
  const auto started = Clock::now();

  // Read under the mutex, since a second run may still be calling the callbacks.
  const std::lock_guard lock(mutex);
  EXPECT_GE(finished - lastReading, 2000ms);
  EXPECT_GE(started - ended, 2000ms);
}

}  // namespace
}  // namespace tavrix::testing
