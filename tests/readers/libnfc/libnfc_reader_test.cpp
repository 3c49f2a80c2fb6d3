// LibnfcReader through real libnfc against the emulated PN532: what a scan reports, what reaches
// the tag, and how the scan ends when the tag, the reader or the time runs out.

#include <nfc/nfc.h>

#include <string>

#include "tests/readers/libnfc/libnfc_fixture.h"
#include "tests/support/run_sync.h"

namespace tavrix::testing {
namespace {

using nfc::LibnfcReader;

// The lock's start and address query, which it answers in any state.
Bytes start() {
  return {0x47, 0x11};
}
Bytes query() {
  return {0x60, 0x00, 0x00, 0x00, 0x00};
}

struct Scan {
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<TagReaderSession> session;
};

class LibnfcReaderTest : public LibnfcFixture {
 protected:
  Scan begin(LibnfcReader& reader) {
    Scan s{newDelegate(), nullptr};
    SessionCreation created = reader.createSession(PollingOption::ISO14443, s.delegate);
    EXPECT_EQ(created.error, "");
    s.session = created.session;
    if (s.session) {
      s.session->beginSession();
    }
    return s;
  }

  // Begins a scan, waits for the tag and connects it.
  std::pair<Scan, std::shared_ptr<nfc::LibnfcTag>> connected(LibnfcReader& reader) {
    Scan s = begin(reader);
    EXPECT_TRUE(s.delegate->waitFor([](auto& d) { return !d.detections.empty(); }));
    auto tag = s.delegate->firstTag();
    EXPECT_NE(tag, nullptr);
    if (tag) {
      EXPECT_EQ(connectAndWait(*s.session, tag), std::nullopt);
    }
    return {s, tag};
  }

  static bool ended(const RecordingDelegate& d) { return d.ends > 0; }
};

TEST_F(LibnfcReaderTest, DetectedTagCarriesItsIdentityAndOnlyTheEngineFramesReachIt) {
  LibnfcReader reader(options());
  auto [scan, tag] = connected(reader);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->uid(), target.uid);
  EXPECT_EQ(tag->atqa(), target.atqa);
  EXPECT_EQ(tag->sak(), target.sak);
  EXPECT_TRUE(tag->conformsToNFCTag());
  EXPECT_TRUE(tag->conformsToMiFareTag());
  EXPECT_EQ(reader.deviceConnstring(), emu.connstring());
  EXPECT_NE(reader.deviceName(), "");

  // A twin of the lock, asked directly, says what each answer must be.
  sim::SimulatedLock twin;
  for (const Bytes& command : {start(), query()}) {
    const SendResult r = sendAndWait(*tag, command);
    EXPECT_EQ(r.error.has_value(), false) << (r.error ? r.error->message : "");
    EXPECT_FALSE(r.onCallerThread);
    EXPECT_EQ(bytesOf(r.answer), runSync(twin.transceive(command)));
  }
  // No presence check, no RATS, nothing the engine did not send.
  EXPECT_EQ(rawFramesSent(emu), (std::vector<Bytes>{start(), query()}));
  EXPECT_EQ(lock->exchangeCount(), 2u);

  scan.session->invalidateSession();
  ASSERT_TRUE(scan.delegate->waitFor(ended));
  EXPECT_EQ(scan.delegate->endError, std::nullopt);
  EXPECT_EQ(scan.delegate->active, 1);
  EXPECT_EQ(scan.delegate->detections.size(), 1u);
  EXPECT_FALSE(scan.delegate->onCallerThread);
  EXPECT_FALSE(scan.delegate->overlapped);
  EXPECT_FALSE(emu.fieldOn());  // the lock loses its power with the scan
}

TEST_F(LibnfcReaderTest, TagLeavingMidRunFailsTheExchangeWithoutEndingTheScan) {
  LibnfcReader reader(options());
  auto [scan, tag] = connected(reader);
  ASSERT_NE(tag, nullptr);
  emu.leaveAfter(1);
  EXPECT_FALSE(sendAndWait(*tag, start()).error.has_value());
  const SendResult lost = sendAndWait(*tag, query());
  ASSERT_TRUE(lost.error.has_value());
  EXPECT_EQ(lost.error->code, NFC_ERFTRANS);
  EXPECT_EQ(lost.answer, nullptr);
  // Ending the scan is the owner's call (the adapter ends it with its own text).
  EXPECT_FALSE(scan.delegate->waitFor(ended, 100ms));
  scan.session->invalidateSessionWithErrorMessage("NFC 标签丢失");
  ASSERT_TRUE(scan.delegate->waitFor(ended));
  EXPECT_EQ(scan.delegate->endError, std::nullopt);
}

// A silent tag is reported by the chip after its RF time-out, unless the host gives up first.
// The margins are wide so that a busy machine cannot swap the outcomes.
TEST_F(LibnfcReaderTest, ExchangeTimeOutDecidesWhoReportsASilentTag) {
  struct Case {
    std::chrono::milliseconds exchangeTimeout;
    std::chrono::milliseconds chipTimeout;
    int code;
  };
  for (const Case c : {Case{1000ms, 51ms, NFC_ERFTRANS}, Case{10ms, 300ms, NFC_ETIMEOUT}}) {
    SCOPED_TRACE(c.exchangeTimeout.count());
    Pn532Emulator chip(Pn532Emulator::Options{/*fastTimeout=*/false, c.chipTimeout});
    chip.placeTag(lock, target);
    auto o = options();
    o.connstring = chip.connstring();
    o.exchangeTimeout = c.exchangeTimeout;
    LibnfcReader reader(o);
    Scan scan = begin(reader);
    ASSERT_TRUE(scan.delegate->waitFor([](auto& d) { return !d.detections.empty(); }));
    auto tag = scan.delegate->firstTag();
    ASSERT_EQ(connectAndWait(*scan.session, tag), std::nullopt);
    chip.removeTag();
    const auto sent = std::chrono::steady_clock::now();
    const SendResult r = sendAndWait(*tag, start());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::min(c.exchangeTimeout, c.chipTimeout));
  }
}

// The terminal closing is what a USB serial reader being pulled looks like to libnfc.
TEST_F(LibnfcReaderTest, ReaderVanishingEndsTheScanWithAnErrorAndTheNextScanFindsNoReader) {
  for (const bool midRun : {true, false}) {
    SCOPED_TRACE(midRun ? "while connected" : "while polling");
    Pn532Emulator gone;
    if (midRun) {
      gone.placeTag(lock, target);
    }
    auto o = options();
    o.connstring = gone.connstring();
    LibnfcReader reader(o);
    Scan scan = begin(reader);
    ASSERT_TRUE(scan.delegate->waitFor([](auto& d) { return d.active > 0; }));
    if (midRun) {
      ASSERT_TRUE(scan.delegate->waitFor([](auto& d) { return !d.detections.empty(); }));
      auto tag = scan.delegate->firstTag();
      ASSERT_EQ(connectAndWait(*scan.session, tag), std::nullopt);
      gone.closeTerminal();
      const SendResult r = sendAndWait(*tag, start());
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->code, NFC_EIO);
      // Later exchanges of the ended scan fail at once.
      EXPECT_TRUE(sendAndWait(*tag, start()).error.has_value());
    } else {
      gone.closeTerminal();
    }
    ASSERT_TRUE(scan.delegate->waitFor(ended));
    ASSERT_TRUE(scan.delegate->endError.has_value());
    EXPECT_EQ(scan.delegate->endError->code, NFC_EIO);
    EXPECT_EQ(reader.deviceName(), "");
    // The next scan opens the device afresh, and fails cleanly: it is gone.
    const SessionCreation again = reader.createSession(PollingOption::ISO14443, newDelegate());
    EXPECT_EQ(again.session, nullptr);
    EXPECT_NE(again.error.find(gone.devicePath() + " does not exist"), std::string::npos)
        << again.error;
  }
}

// A chip that loses its power comes back asleep, deaf to the handle the reader holds. Whether the
// reader saw it stop answering (mid-run) or not (between scans), the next scan opens the device
// afresh, which wakes the chip, and works.
TEST_F(LibnfcReaderTest, ChipThatStopsAnsweringAndResetsIsOpenedAfreshAtTheNextScan) {
  for (const bool midRun : {true, false}) {
    SCOPED_TRACE(midRun ? "while connected" : "between scans");
    Pn532Emulator chip;
    chip.placeTag(lock, target);
    auto o = options();
    o.connstring = chip.connstring();
    o.exchangeTimeout = 100ms;
    LibnfcReader reader(o);
    {
      auto [scan, tag] = connected(reader);
      ASSERT_NE(tag, nullptr);
      ASSERT_EQ(sendAndWait(*tag, start()).error, std::nullopt);
      if (midRun) {
        chip.powerOff();
        const SendResult r = sendAndWait(*tag, start());
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->code, NFC_ETIMEOUT);
      }
      scan.session->invalidateSession();
      ASSERT_TRUE(scan.delegate->waitFor(ended));
    }
    if (!midRun) {
      chip.powerOff();
    }
    chip.powerOn();
    const std::size_t wakeUps = chip.wakeUps();
    for (int next = 0; next < 2; ++next) {
      SCOPED_TRACE(next);
      auto [scan, tag] = connected(reader);
      ASSERT_NE(tag, nullptr);
      const SendResult r = sendAndWait(*tag, start());
      EXPECT_EQ(r.error, std::nullopt);
      scan.session->invalidateSession();
      ASSERT_TRUE(scan.delegate->waitFor(ended));
      EXPECT_EQ(scan.delegate->endError, std::nullopt);
    }
    EXPECT_EQ(chip.wakeUps(), wakeUps + 1) << "opened afresh once";
  }
}

TEST_F(LibnfcReaderTest, BadConnectionStringGivesACleanFailureSayingWhatToCheck) {
  struct Case {
    std::string connstring;
    std::string mentions;
  };
  const Case cases[] = {
      {"pn532_uart:/dev/tavrix-no-such-reader", "/dev/tavrix-no-such-reader does not exist"},
      {"no_such_driver:foo", "nfc-list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connstring);
    auto o = options();
    o.connstring = c.connstring;
    LibnfcReader reader(o);
    auto delegate = newDelegate();
    const SessionCreation created = reader.createSession(PollingOption::ISO14443, delegate);
    EXPECT_EQ(created.session, nullptr);
    for (const std::string& part : {c.connstring, c.mentions, std::string("dialout"),
                                    std::string("pcscd"), std::string("nfc_open")}) {
      EXPECT_NE(created.error.find(part), std::string::npos) << created.error;
    }
    EXPECT_EQ(reader.open(), created.error);
    EXPECT_EQ(delegate->ends + delegate->active, 0);
  }
}

// Without a connection string the reader takes libnfc's default device, here the one named in
// libnfc's environment.
TEST_F(LibnfcReaderTest, NoConnectionStringMeansLibnfcsDefaultDevice) {
  ::setenv("LIBNFC_DEVICE", emu.connstring().c_str(), 1);
  const std::vector<std::string> listed = LibnfcReader::listDevices();
  nfc::LibnfcOptions o;
  o.scanTimeLimit = 10s;
  LibnfcReader reader(o);
  const std::string failure = reader.open();
  ::unsetenv("LIBNFC_DEVICE");
  EXPECT_EQ(listed, std::vector<std::string>{emu.connstring()});
  EXPECT_EQ(failure, "");
  EXPECT_EQ(reader.deviceConnstring(), emu.connstring());
  EXPECT_FALSE(LibnfcReader::libnfcVersion().empty());
}

TEST_F(LibnfcReaderTest, EmptyFieldForTheTimeLimitEndsTheScanAsIfClosed) {
  emu.removeTag();
  auto o = options();
  o.scanTimeLimit = 150ms;
  LibnfcReader reader(o);
  const auto started = std::chrono::steady_clock::now();
  Scan scan = begin(reader);
  ASSERT_TRUE(scan.delegate->waitFor(ended));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  ASSERT_TRUE(scan.delegate->endError.has_value());
  EXPECT_EQ(scan.delegate->endError->code, nfc::errc::TIME_LIMIT);
  EXPECT_EQ(scan.delegate->active, 1);
  EXPECT_TRUE(scan.delegate->detections.empty());
  EXPECT_TRUE(rawFramesSent(emu).empty());
  EXPECT_FALSE(emu.fieldOn());
}

TEST_F(LibnfcReaderTest, InvalidateStopsPollingWithoutWaitingForTheNextPoll) {
  emu.removeTag();
  auto o = options();
  o.pollInterval = 30s;
  LibnfcReader reader(o);
  Scan scan = begin(reader);
  ASSERT_TRUE(scan.delegate->waitFor([](auto& d) { return d.active > 0; }));
  scan.session->invalidateSession();
  EXPECT_TRUE(scan.delegate->waitFor(ended, 5s));
  // A second end of an ended scan reports nothing more.
  scan.session->invalidateSession();
  scan.session->invalidateSessionWithErrorMessage("again");
  EXPECT_FALSE(scan.delegate->waitFor([](auto& d) { return d.ends > 1; }, 100ms));
}

TEST_F(LibnfcReaderTest, OperationsOutsideAConnectedScanFailWithoutReachingTheTag) {
  LibnfcReader reader(options());
  Scan scan = begin(reader);
  ASSERT_TRUE(scan.delegate->waitFor([](auto& d) { return !d.detections.empty(); }));
  auto tag = scan.delegate->firstTag();
  ASSERT_NE(tag, nullptr);

  const SendResult early = sendAndWait(*tag, start());  // detected but not connected
  ASSERT_TRUE(early.error.has_value());
  EXPECT_EQ(early.error->code, nfc::errc::NOT_CONNECTED);

  ASSERT_EQ(connectAndWait(*scan.session, tag), std::nullopt);
  const SendResult empty = sendAndWait(*tag, {});
  ASSERT_TRUE(empty.error.has_value());
  EXPECT_EQ(empty.error->code, nfc::errc::EMPTY_COMMAND);

  // A second scan takes the reader over; the first one ends and its tag goes with it.
  Scan second = begin(reader);
  ASSERT_TRUE(scan.delegate->waitFor(ended));
  ASSERT_TRUE(scan.delegate->endError.has_value());
  EXPECT_EQ(scan.delegate->endError->code, nfc::errc::SUPERSEDED);
  const SendResult late = sendAndWait(*tag, start());
  ASSERT_TRUE(late.error.has_value());
  EXPECT_EQ(late.error->code, nfc::errc::SCAN_ENDED);
  EXPECT_EQ(connectAndWait(*scan.session, tag)->code, nfc::errc::SCAN_ENDED);

  // A tag of another scan cannot be connected to this one.
  ASSERT_TRUE(second.delegate->waitFor([](auto& d) { return !d.detections.empty(); }));
  EXPECT_EQ(connectAndWait(*second.session, tag)->code, nfc::errc::NOT_CONNECTED);
  EXPECT_TRUE(rawFramesSent(emu).empty());
}

TEST_F(LibnfcReaderTest, DestroyingTheReaderEndsItsScansAndClosesTheDevice) {
  std::shared_ptr<RecordingDelegate> running;
  std::shared_ptr<RecordingDelegate> idle;
  std::shared_ptr<nfc::LibnfcTag> tag;
  {
    LibnfcReader reader(options());
    auto [scan, t] = connected(reader);
    running = scan.delegate;
    tag = t;
    idle = newDelegate();
    ASSERT_NE(reader.createSession(PollingOption::ISO14443, idle).session, nullptr);
  }
  for (const auto& d : {running, idle}) {
    ASSERT_EQ(d->ends, 1);
    ASSERT_TRUE(d->endError.has_value());
    EXPECT_EQ(d->endError->code, nfc::errc::READER_CLOSED);
  }
  const std::vector<Bytes> commands = emu.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), (Bytes{0x16, 0xF0}));  // the chip was powered down
  EXPECT_FALSE(emu.fieldOn());
  // The tag outlives its reader; using it fails instead of crashing.
  const SendResult r = sendAndWait(*tag, start());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, nfc::errc::READER_CLOSED);
}

// The last owner of a reader may well be something its own report releases.
TEST_F(LibnfcReaderTest, ReaderReleasedFromItsOwnReportDoesNotWaitForItself) {
  struct Owner : TagReaderSessionDelegate {
    std::shared_ptr<LibnfcReader> reader;
    std::promise<void> released;
    void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}
    void tagReaderSessionDidDetectTags(TagReaderSession&,
                                       std::vector<std::shared_ptr<DetectedTag>>) override {}
    void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                                std::optional<ReaderError>) override {
      reader.reset();
      released.set_value();
    }
  };
  emu.removeTag();
  auto o = options();
  o.scanTimeLimit = 50ms;
  auto owner = std::make_shared<Owner>();
  owner->reader = std::make_shared<LibnfcReader>(o);
  auto done = owner->released.get_future();
  SessionCreation created = owner->reader->createSession(PollingOption::ISO14443, owner);
  ASSERT_NE(created.session, nullptr);
  created.session->beginSession();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The reader's thread still closes the device after that report.
  EXPECT_TRUE(eventually([&] { return emu.commands().back() == Bytes{0x16, 0xF0}; }));
}

}  // namespace
}  // namespace tavrix::testing
