// LibnfcReader over a scripted driver: what it makes of whatever libnfc hands back.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "tests/readers/libnfc/libnfc_fixture.h"

namespace tavrix::testing {
namespace {

namespace lerr = nfc::libnfc_error;

// One poll result and the answers of the exchanges after it, in order (a negative length is an
// error code). Shared by the driver and every device it opens.
struct Script {
  // Guards every field; the driver, the devices and the test thread all take it.
  std::mutex mutex;
  // Counts calls to open, i.e. how many times the reader opened the device afresh.
  int opened = 0;
  // Copied out on every poll, so every poll reports this same tag.
  nfc::NfcTargetA target;
  // Consumed front first, one value per exchange; each value becomes that exchange's return.
  std::deque<int> answers;
};

class ScriptedDevice final : public nfc::NfcDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string name() const override { return "scripted"; }
  std::string connstring() const override { return "scripted:0"; }
  int initiatorInit() override { return 0; }
  int setProperty(nfc::NfcProperty, bool) override { return 0; }
  int selectPassiveTargetA(nfc::NfcTargetA& out) override {
    std::lock_guard lock(script_->mutex);
    out = script_->target;
    // Reports one target found on every poll.
    return 1;
  }
  int transceive(const std::uint8_t*, std::size_t, std::uint8_t* rx, std::size_t rxCapacity,
                 int) override {
    std::lock_guard lock(script_->mutex);
    // Once the answers run out, every exchange fails with RF_TRANSMISSION.
    const int n = script_->answers.empty() ? lerr::RF_TRANSMISSION : script_->answers.front();
    if (!script_->answers.empty()) {
      script_->answers.pop_front();
    }
    // Writes at most rxCapacity bytes but still returns the claimed n. For example, an answer of
    // 100000 fills only the buffer and returns 100000, so the reader must reject the excess
    // itself; a negative n writes nothing.
    std::memset(rx, 0xA5, std::min<std::size_t>(rxCapacity, n > 0 ? std::size_t(n) : 0));
    return n;
  }
  std::string lastError() const override { return "scripted failure"; }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedDriver final : public nfc::NfcDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Every open counts once and returns a new device that shares the same script.
  std::unique_ptr<nfc::NfcDevice> open(const std::string&) override {
    std::lock_guard lock(script_->mutex);
    ++script_->opened;
    return std::make_unique<ScriptedDevice>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
};

// The tag is null and the results empty when no tag was detected; the results are also empty when
// connecting failed.
struct ScanRun {
  std::shared_ptr<nfc::LibnfcTag> tag;
  std::vector<SendResult> results;
};

// One scan that connects the first tag and sends `sends` commands.
ScanRun scanOnce(nfc::LibnfcReader& reader, int sends) {
  ScanRun run;
  auto delegate = std::make_shared<RecordingDelegate>(std::this_thread::get_id());
  SessionCreation created = reader.createSession(PollingOption::ISO14443, delegate);
  EXPECT_NE(created.session, nullptr) << created.error;
  if (!created.session) {
    return run;
  }
  created.session->beginSession();
  EXPECT_TRUE(delegate->waitFor([](auto& d) { return !d.detections.empty(); }));
  run.tag = delegate->firstTag();
  // Commands are sent only when the connect reported no error.
  if (run.tag && connectAndWait(*created.session, run.tag) == std::nullopt) {
    for (int i = 0; i < sends; ++i) {
      run.results.push_back(sendAndWait(*run.tag, {0x47, 0x11}));
    }
  }
  // Waiting for the end here makes the next scan start only after this one has finished.
  created.session->invalidateSession();
  EXPECT_TRUE(delegate->waitFor([](auto& d) { return d.ends > 0; }));
  return run;
}

TEST(LibnfcScriptedDriver, ClaimedLengthsBeyondTheBuffersAreNeverTrusted) {
  auto script = std::make_shared<Script>();
  // The reported UID must be cut to the 10 bytes the structure holds: 10 bytes of 0x11.
  script->target.uidLength = 200;  // more than the ten bytes libnfc's structure holds
  script->target.uid.fill(0x11);
  // The answer of 3 passes, 265 and 100000 are rejected as ANSWER_OVERFLOW, and 264 comes back
  // whole, so 264 is the largest length this run accepts.
  script->answers = {3, 265, 100000, 264};
  nfc::LibnfcOptions o;
  o.driver = std::make_shared<ScriptedDriver>(script);
  nfc::LibnfcReader reader(o);
  const ScanRun run = scanOnce(reader, 4);
  ASSERT_NE(run.tag, nullptr);
  EXPECT_EQ(run.tag->uid(), Bytes(10, 0x11));
  ASSERT_EQ(run.results.size(), 4u);
  EXPECT_EQ(bytesOf(run.results[0].answer), Bytes(3, 0xA5));
  for (const std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(run.results[i].error.has_value());
    EXPECT_EQ(run.results[i].error->code, lerr::ANSWER_OVERFLOW);
    EXPECT_EQ(run.results[i].answer, nullptr);
  }
  EXPECT_EQ(bytesOf(run.results[3].answer).size(), 264u);
}

// Which failures of an exchange make the next scan open the device afresh.
TEST(LibnfcScriptedDriver, ChipFailuresReopenTheDeviceAtTheNextScanTagFailuresDoNot) {
  struct Case {
    int code;
    int opensAfter;
  };
  // RF_TRANSMISSION and MIFARE_AUTH keep the open device, so opened stays at 1. The other four
  // codes make the second scan open it again, giving 2.
  for (const Case c :
       {Case{lerr::RF_TRANSMISSION, 1}, Case{lerr::MIFARE_AUTH, 1}, Case{lerr::TIMED_OUT, 2},
        Case{lerr::CHIP, 2}, Case{lerr::SOFTWARE, 2}, Case{lerr::IO_ERROR, 2}}) {
    SCOPED_TRACE(c.code);
    auto script = std::make_shared<Script>();
    script->target.uidLength = 4;
    script->answers = {c.code};
    nfc::LibnfcOptions o;
    o.driver = std::make_shared<ScriptedDriver>(script);
    nfc::LibnfcReader reader(o);
    const ScanRun first = scanOnce(reader, 1);
    ASSERT_EQ(first.results.size(), 1u);
    ASSERT_TRUE(first.results[0].error.has_value());
    EXPECT_EQ(first.results[0].error->code, c.code);
    // The second scan's single exchange answers 2 bytes and must succeed.
    script->answers = {2};
    const ScanRun second = scanOnce(reader, 1);
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.results[0].error, std::nullopt);
    // Taken because `opened` is written under the script's mutex.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->opened, c.opensAfter);
  }
}

}  // namespace
}  // namespace tavrix::testing
