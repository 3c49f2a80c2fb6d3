// The simulated reader platform: its thread, its scans, the detections and exchanges it scripts,
// and what it records.
#include "tavrix/readers/simulated/simulated_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavrix/sim/simulated_lock.h"
#include "tests/support/scripted_tag.h"

namespace tavrix::sim {
namespace {

using tavrix::testing::hex;
using Detection = SimulatedReader::Detection;
using EndedBy = SimulatedReader::EndedBy;
using Errors = SimulatedReader::Errors;
using Tags = std::vector<std::shared_ptr<DetectedTag>>;

// Everything a delegate hears, with the thread it heard it on.
class RecordingDelegate : public TagReaderSessionDelegate {
 public:
  // Kind names which delegate callback produced an event.
  enum class Kind { ACTIVE, DETECTED, INVALIDATED };
  // `tags` is filled only for DETECTED and `error` only for INVALIDATED. `thread` records where
  // the callback ran, which the tests compare against their own thread.
  struct Event {
    Kind kind;
    Tags tags;
    std::optional<ReaderError> error;
    std::thread::id thread;
  };

  // The event is recorded before onActive runs, so an ACTIVE event is kept even when onActive
  // throws.
  void tagReaderSessionDidBecomeActive(TagReaderSession& /*session*/) override {
    record({Kind::ACTIVE, {}, std::nullopt, std::this_thread::get_id()});
    if (onActive) {
      onActive();
    }
  }
  void tagReaderSessionDidInvalidateWithError(TagReaderSession& /*session*/,
                                              std::optional<ReaderError> error) override {
    record({Kind::INVALIDATED, {}, std::move(error), std::this_thread::get_id()});
  }
  void tagReaderSessionDidDetectTags(TagReaderSession& /*session*/, Tags tags) override {
    record({Kind::DETECTED, std::move(tags), std::nullopt, std::this_thread::get_id()});
  }

  // Returns a copy taken under the mutex. This lets the test read events while the platform thread
  // may still be appending.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters a copy of the events, keeping their order.
  std::vector<Event> of(Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events()) {
      if (e.kind == kind) {
        out.push_back(e);
      }
    }
    return out;
  }

  // onActive is read on the platform thread without the mutex. That is why it must be set before
  // beginSession.
  std::function<void()> onActive;  // set before the scan begins

 private:
  // Every callback goes through this method, which is the only writer of events_.
  void record(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

using Kind = RecordingDelegate::Kind;

struct SendResult {
  // `calls` counts how many times the completion ran. Each helper expects exactly one.
  int calls = 0;
  DataRef answer;
  std::optional<ReaderError> error;
  std::thread::id thread;
};

class SimulatedReaderTest : public ::testing::Test {
 protected:
  // Creates a scan on the fixture's delegate and begins it. drain() waits until the platform
  // thread has delivered ACTIVE, plus DETECTED if a lock is already in the field, before the
  // session is returned.
  std::shared_ptr<TagReaderSession> open() {
    SessionCreation created = reader.createSession(PollingOption::ISO14443, delegate);
    EXPECT_NE(created.session, nullptr) << created.error;
    created.session->beginSession();
    reader.drain();
    return created.session;
  }

  // Completions write plain fields: drain() orders them before the test reads.
  std::optional<ReaderError> connect(TagReaderSession& session, std::shared_ptr<DetectedTag> tag) {
    int calls = 0;
    std::optional<ReaderError> error;
    // The completion writes locals captured by reference. This works only because drain() runs it
    // before connect returns.
    session.connectToTag(std::move(tag), [&](std::optional<ReaderError> e) {
      ++calls;
      error = std::move(e);
    });
    reader.drain();
    EXPECT_EQ(calls, 1);
    return error;
  }

  SendResult send(DetectedTag& tag, const std::string& command) {
    SendResult result;
    const Bytes b = hex(command);
    // The completion records the thread it ran on. drain() makes all four fields visible before
    // they are read.
    tag.sendMiFareCommand(PlatformData::dataWithBytes(b.data(), b.size()),
                          [&result](DataRef answer, std::optional<ReaderError> error) {
                            ++result.calls;
                            result.answer = std::move(answer);
                            result.error = std::move(error);
                            result.thread = std::this_thread::get_id();
                          });
    reader.drain();
    EXPECT_EQ(result.calls, 1);
    return result;
  }

  // The lock in the field, a scan open on it and its tag connected.
  std::pair<std::shared_ptr<TagReaderSession>, std::shared_ptr<DetectedTag>> connected() {
    // The lock enters the field before the scan opens, so beginning the scan reports one
    // detection. The first tag of that detection is the one connected.
    reader.bringIntoField(lock);
    auto session = open();
    const auto detected = delegate->of(Kind::DETECTED);
    EXPECT_EQ(detected.size(), 1u);
    auto tag = detected.at(0).tags.at(0);
    EXPECT_EQ(connect(*session, tag), std::nullopt);
    return {session, tag};
  }

  // bytes() is read only when the data is non-empty. Empty data gives an empty vector.
  static Bytes bytesOf(const DataRef& d) {
    return d->length() == 0 ? Bytes{} : Bytes(d->bytes(), d->bytes() + d->length());
  }

  SimulatedReader reader;
  std::shared_ptr<SimulatedLock> lock = std::make_shared<SimulatedLock>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(SimulatedReaderTest, DeliversEverythingOnItsOwnThreadAndSurvivesAThrowingDelegate) {
  bool drainRefused = false;
  delegate->onActive = [&] {
    try {
      // onActive runs on the platform thread. A drain from there is expected to throw logic_error
      // instead of deadlocking.
      reader.drain();  // would wait for itself
    } catch (const std::logic_error&) {
      drainRefused = true;
    }
    // This throw escapes the delegate into the reader. The reader is expected to count it and keep
    // delivering.
    throw std::runtime_error("delegate fault");
  };
  auto [session, tag] = connected();
  const SendResult sent = send(*tag, "47 11");
  session->invalidateSession();
  reader.drain();

  const auto events = delegate->events();
  // The three events are active, detected and invalidated. The throw from onActive did not stop
  // the later ones.
  ASSERT_EQ(events.size(), 3u);  // active, detected, invalidated: the throw stopped nothing
  const std::thread::id platform = events[0].thread;
  // The platform thread differs from the test thread. Every event and the send completion ran on
  // it.
  EXPECT_NE(platform, std::this_thread::get_id());
  for (const auto& e : events) {
    EXPECT_EQ(e.thread, platform);
  }
  EXPECT_EQ(sent.thread, platform);
  EXPECT_TRUE(drainRefused);
  // Exactly one exception escaped: the runtime_error. The logic_error was caught inside the
  // delegate.
  EXPECT_EQ(reader.escapedExceptions(), 1u);
}

TEST_F(SimulatedReaderTest, CreationFailsWhileThereIsNoReader) {
  // While a no-reader message is set, createSession fails with that text and counts no session.
  // Setting nullopt restores creation.
  reader.setNoReader("No NFC reader");
  const SessionCreation failed = reader.createSession(PollingOption::ISO14443, delegate);
  EXPECT_EQ(failed.session, nullptr);
  EXPECT_EQ(failed.error, "No NFC reader");
  EXPECT_EQ(reader.sessionsCreated(), 0u);

  reader.setNoReader(std::nullopt);
  EXPECT_NE(reader.createSession(PollingOption::ISO14443, delegate).session, nullptr);
  EXPECT_EQ(reader.sessionsCreated(), 1u);
}

TEST_F(SimulatedReaderTest, ShapesTheNextDetectionOnly) {
  struct Case {
    Detection detection;
    std::vector<std::pair<bool, bool>> tags;  // conformsToNFCTag, conformsToMiFareTag
  };
  const Case cases[] = {
      {Detection::NORMAL, {{true, true}}},
      {Detection::TWO_TAGS, {{true, true}, {true, false}}},
      {Detection::EMPTY, {}},
      {Detection::NON_TAG, {{false, false}}},
      {Detection::NON_MIFARE, {{true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.detection));
    delegate = std::make_shared<RecordingDelegate>();
    // The field is cleared before opening, so the scan begins with nothing detected.
    reader.takeAway();
    auto session = open();
    ASSERT_EQ(delegate->of(Kind::ACTIVE).size(), 1u);
    EXPECT_TRUE(delegate->of(Kind::DETECTED).empty());  // nothing in the field yet

    // The shape applies only to the next detection, so it is set before the lock enters the field.
    reader.setNextDetection(c.detection);
    reader.bringIntoField(lock);
    reader.drain();
    auto detected = delegate->of(Kind::DETECTED);
    ASSERT_EQ(detected.size(), 1u);
    ASSERT_EQ(detected[0].tags.size(), c.tags.size());
    for (std::size_t i = 0; i < c.tags.size(); ++i) {
      EXPECT_EQ(detected[0].tags[i]->conformsToNFCTag(), c.tags[i].first) << i;
      EXPECT_EQ(detected[0].tags[i]->conformsToMiFareTag(), c.tags[i].second) << i;
    }

    // The scan goes on searching; the tag coming back gives one ordinary report.
    reader.takeAway();
    // The lock coming back after leaving produces a second, ordinary single-tag report. This shows
    // the shaping was used once.
    reader.bringIntoField(lock);
    reader.drain();
    detected = delegate->of(Kind::DETECTED);
    ASSERT_EQ(detected.size(), 2u);
    ASSERT_EQ(detected[1].tags.size(), 1u);
    EXPECT_TRUE(detected[1].tags[0]->conformsToMiFareTag());
    session->invalidateSession();
  }
}

TEST_F(SimulatedReaderTest, AConnectedScanReportsNoMoreAndAnEndedOneNothing) {
  // A scan that has connected a tag reports no further detections, even when the lock leaves and
  // returns. DETECTED stays at one.
  const auto scan = connected();
  reader.takeAway();
  reader.bringIntoField(lock);
  reader.drain();
  EXPECT_EQ(delegate->of(Kind::DETECTED).size(), 1u);
  scan.first->invalidateSession();

  auto other = std::make_shared<RecordingDelegate>();
  auto ended = reader.createSession(PollingOption::ISO14443, other).session;
  // Ending a scan before it began makes a later beginSession report only INVALIDATED, with no
  // ACTIVE.
  ended->invalidateSession();
  ended->beginSession();
  reader.drain();
  ASSERT_EQ(other->events().size(), 1u);
  EXPECT_EQ(other->events()[0].kind, Kind::INVALIDATED);
}

TEST_F(SimulatedReaderTest, FailsTheNextConnectionOnce) {
  reader.bringIntoField(lock);
  auto session = open();
  const auto tag = delegate->of(Kind::DETECTED).at(0).tags.at(0);
  // The scripted failure applies to one connection. The first connect gets code 7 with its
  // message, and the retry on the same tag succeeds.
  reader.failNextConnection({7, "Connection refused"});
  const auto error = connect(*session, tag);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, 7);
  EXPECT_EQ(error->message, "Connection refused");
  EXPECT_EQ(connect(*session, tag), std::nullopt);
}

TEST_F(SimulatedReaderTest, ExchangesWithTheLockInTheField) {
  auto [session, tag] = connected();
  const SendResult start = send(*tag, "47 11");
  EXPECT_EQ(start.error, std::nullopt);
  ASSERT_NE(start.answer, nullptr);
  // The lock answers the start command "47 11" with "47 47".
  EXPECT_EQ(bytesOf(start.answer), hex("47 47"));

  // The lock answers a malformed command with nothing: an empty data object, not an error.
  const SendResult malformed = send(*tag, "47 12");
  EXPECT_EQ(malformed.error, std::nullopt);
  ASSERT_NE(malformed.answer, nullptr);
  EXPECT_EQ(malformed.answer->length(), 0u);

  // Both sends, including the malformed one, reached the lock and were counted by the reader.
  EXPECT_EQ(lock->exchangeCount(), 2u);
  EXPECT_EQ(reader.sends(), 2u);
}

TEST_F(SimulatedReaderTest, FailsTheScriptedSendOnly) {
  auto [session, tag] = connected();
  // Send number 2, counted from 1, fails. The first and third succeed.
  reader.failSendAt(2, {9, "Transmission error"});
  EXPECT_EQ(send(*tag, "47 11").error, std::nullopt);
  const SendResult failed = send(*tag, "47 11");
  EXPECT_EQ(failed.answer, nullptr);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->code, 9);
  EXPECT_EQ(send(*tag, "47 11").error, std::nullopt);
  // sends() counts all three attempts, while the lock saw only the two that got through.
  EXPECT_EQ(reader.sends(), 3u);
  EXPECT_EQ(lock->exchangeCount(), 2u);  // the failed send never reached the lock
}

TEST_F(SimulatedReaderTest, LosesTheTagWhenItLeavesOrTheScanEnds) {
  struct Case {
    const char* name;
    void (*loseIt)(SimulatedReader&, TagReaderSession&, const std::shared_ptr<SimulatedLock>&);
    std::int32_t code;
  };
  const Case cases[] = {
      {"taken away", [](auto& r, auto&, const auto&) { r.takeAway(); }, Errors::TAG_LOST},
      // A reader must connect afresh: the same lock coming back is a new contact.
      {"taken away and back",
       [](auto& r, auto&, const auto& l) {
         r.takeAway();
         r.bringIntoField(l);
       },
       Errors::TAG_LOST},
      {"scan ended", [](auto&, auto& s, const auto&) { s.invalidateSession(); },
       Errors::SESSION_ENDED},
      {"user closed", [](auto& r, auto&, const auto&) { r.userCloses(); }, Errors::SESSION_ENDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The field is cleared because connected() brings the lock in again. Each case then starts
    // with one fresh contact.
    reader.takeAway();
    delegate = std::make_shared<RecordingDelegate>();
    auto [session, tag] = connected();
    // The lock's exchange count is taken before the loss. It must not change, because a send after
    // a loss never reaches the lock.
    const std::uint64_t before = lock->exchangeCount();
    c.loseIt(reader, *session, lock);
    const SendResult lost = send(*tag, "47 11");
    EXPECT_EQ(lost.answer, nullptr);
    ASSERT_TRUE(lost.error.has_value());
    EXPECT_EQ(lost.error->code, c.code);
    EXPECT_EQ(lock->exchangeCount(), before);
    // Ending the scan leaves the next case's scan as the only one open.
    session->invalidateSession();
  }
}

TEST_F(SimulatedReaderTest, RecordsEachEndOnceAndReportsItOnce) {
  struct Case {
    const char* name;
    void (*end)(SimulatedReader&, TagReaderSession&);
    EndedBy by;
    std::optional<std::string> recordedText;
    std::optional<std::int32_t> reportedCode;
  };
  const Case cases[] = {
      {"invalidate", [](auto&, auto& s) { s.invalidateSession(); }, EndedBy::OWNER, std::nullopt,
       std::nullopt},
      {"invalidate with message",
       [](auto&, auto& s) { s.invalidateSessionWithErrorMessage("NFC 连接失败"); }, EndedBy::OWNER,
       "NFC 连接失败", Errors::ENDED_WITH_MESSAGE},
      {"user closes", [](auto& r, auto&) { r.userCloses(); }, EndedBy::USER, std::nullopt,
       Errors::USER_CANCELED},
      {"time limit", [](auto& r, auto&) { r.expireTimeLimit(); }, EndedBy::TIME_LIMIT, std::nullopt,
       Errors::TIME_LIMIT},
  };
  // scanEnds() accumulates across cases on the one reader. `ends` tracks how many records to
  // expect.
  std::size_t ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<RecordingDelegate>();
    // The weak pointer checks, after the fixture's reference is dropped, that nothing else still
    // holds the delegate.
    const std::weak_ptr<RecordingDelegate> heard = delegate;
    auto session = open();
    // The first end decides `by` and the reported code. Every call after it must change neither
    // the record nor the report.
    c.end(reader, *session);
    // Every further way of ending it finds it ended.
    c.end(reader, *session);
    session->invalidateSession();
    session->invalidateSessionWithErrorMessage("again");
    reader.userCloses();
    reader.expireTimeLimit();
    reader.drain();

    const auto recorded = reader.scanEnds();
    // One new record for this case, however many times it was ended.
    ASSERT_EQ(recorded.size(), ++ends);
    EXPECT_EQ(recorded.back().by, c.by);
    EXPECT_EQ(recorded.back().errorMessage, c.recordedText);
    const auto reported = delegate->of(Kind::INVALIDATED);
    ASSERT_EQ(reported.size(), 1u);
    // A plain invalidate reports no error, while the other three report one.
    EXPECT_EQ(reported[0].error.has_value(), c.reportedCode.has_value());
    if (c.reportedCode && reported[0].error) {
      EXPECT_EQ(reported[0].error->code, *c.reportedCode);
    }
    if (c.recordedText && reported[0].error) {
      EXPECT_EQ(reported[0].error->message, *c.recordedText);
    }
    // Having reported the end, the scan no longer holds its delegate.
    delegate.reset();
    EXPECT_TRUE(heard.expired());
  }
}

TEST_F(SimulatedReaderTest, RecordsSheetTextsWhileTheScanIsOpen) {
  SessionCreation created = reader.createSession(PollingOption::ISO14443, delegate);
  auto& session = *created.session;
  // A text set before beginSession is still recorded, and a repeated text is recorded twice. Only
  // the text set after invalidation is dropped.
  session.setAlertMessage("请将 iPhone 靠近设备");
  session.beginSession();
  session.setAlertMessage("检测到设备，ID = 18446744073709551615");
  session.setAlertMessage("检测到设备，ID = 18446744073709551615");
  session.invalidateSession();
  session.setAlertMessage("too late");
  EXPECT_EQ(
      reader.alertMessages(),
      (std::vector<std::string>{"请将 iPhone 靠近设备", "检测到设备，ID = 18446744073709551615",
                                "检测到设备，ID = 18446744073709551615"}));
}

// A delegate that holds its own scan, as an owner does through the delegate it created.
class OwningDelegate : public RecordingDelegate {
 public:
  // The delegate holds its scan, and the scan holds the delegate. This forms a reference cycle
  // that the lifetime test expects the reader's destruction to break.
  std::shared_ptr<TagReaderSession> session;
};

TEST(SimulatedReaderLifetime, DestructionDropsPendingWorkAndLetsGoOfDelegates) {
  // The counter and flag live on the heap and are freed right after the reader goes. A completion
  // delivered later would touch freed memory.
  auto counter = std::make_unique<std::atomic<int>>(0);
  auto queued = std::make_unique<std::atomic<bool>>(false);
  auto lock = std::make_shared<SimulatedLock>();
  std::shared_ptr<TagReaderSession> survivor;
  std::shared_ptr<DetectedTag> survivorTag;
  std::weak_ptr<OwningDelegate> owner;
  {
    SimulatedReader reader;
    auto delegate = std::make_shared<RecordingDelegate>();
    reader.bringIntoField(lock);
    survivor = reader.createSession(PollingOption::ISO14443, delegate).session;
    survivor->beginSession();
    reader.drain();
    survivorTag = delegate->of(Kind::DETECTED).at(0).tags.at(0);
    // The tag is connected so that the queued sends below are accepted onto the platform thread.
    survivor->connectToTag(survivorTag, [](const std::optional<ReaderError>&) {});
    reader.drain();

    auto owning = std::make_shared<OwningDelegate>();
    // This scan is begun but never ended, so only the reader's destruction can release its owner.
    owning->session = reader.createSession(PollingOption::ISO14443, owning).session;
    owning->session->beginSession();
    owner = owning;

    // The first completion holds the platform thread until all are queued, so that the reader
    // is most likely destroyed with work pending (whatever ran before that is allowed).
    const Bytes start = hex("47 11");
    // 500 sends are queued. Each completion spins until `queued` is set, so the first one holds
    // the platform thread while the rest pile up.
    for (int i = 0; i < 500; ++i) {
      survivorTag->sendMiFareCommand(
          PlatformData::dataWithBytes(start.data(), start.size()),
          [c = counter.get(), q = queued.get()](const DataRef&, const std::optional<ReaderError>&) {
            while (!q->load()) {
              std::this_thread::yield();
            }
            c->fetch_add(1);
          });
    }
    // The spinning completion is released, and the scope ends right after. The reader is then
    // destroyed with most of the work still pending.
    queued->store(true);
  }  // joins the platform thread: no hang, whatever was queued
  const int delivered = counter->load();
  // A delivery from now on would touch freed memory, which the sanitizer builds catch.
  counter.reset();
  queued.reset();
  // How many completions ran before destruction is not fixed. It only cannot exceed the 500
  // queued.
  EXPECT_LE(delivered, 500);
  // The owning delegate was freed even though its scan never ended, so the cycle was broken.
  EXPECT_TRUE(owner.expired());  // the scan never ended, yet its owner is not kept alive

  // Scans and tags that outlive their reader take calls and deliver nothing.
  bool called = false;
  // Calls on a scan and tag whose reader is gone are accepted. None of their completions runs.
  survivor->setAlertMessage("after");
  survivor->connectToTag(survivorTag,
                         [&called](const std::optional<ReaderError>&) { called = true; });
  survivorTag->sendMiFareCommand(
      nullptr, [&called](const DataRef&, const std::optional<ReaderError>&) { called = true; });
  survivor->invalidateSession();
  EXPECT_FALSE(called);
}

// A host may drop its last reference to the reader from a delegate call or a completion, on the
// reader's own thread: the reader lets its thread go instead of joining it, and the work in
// progress finishes normally.
TEST(SimulatedReaderLifetime, MayBeDestroyedOnItsOwnThread) {
  struct Case {
    const char* name;
    bool fromCompletion;  // false: from a delegate call
  };
  for (const Case c : {Case{"delegate call", false}, Case{"completion", true}}) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_shared<SimulatedReader>();
    auto holder = std::make_shared<std::shared_ptr<SimulatedReader>>(reader);
    auto delegate = std::make_shared<RecordingDelegate>();
    std::promise<std::thread::id> released;
    // release captures holder by value. The promise is captured by reference, which works because
    // the test waits on its future before leaving the iteration.
    auto release = [&released, holder] {
      holder->reset();  // the last reference goes here
      released.set_value(std::this_thread::get_id());
    };
    std::shared_ptr<TagReaderSession> session =
        reader->createSession(PollingOption::ISO14443, delegate).session;
    if (c.fromCompletion) {
      delegate->onActive = [session, release] {
        // A null tag still gets its completion, and the test relies on that delivery to reach
        // release().
        session->connectToTag(nullptr, [release](const std::optional<ReaderError>&) {
          release();
        });
      };
    } else {
      delegate->onActive = release;
    }
    // The test drops its own reference before beginning, so only `holder` keeps the reader alive.
    reader.reset();
    session->beginSession();
    auto done = released.get_future();
    // If the reader tried to join its own thread, release() would never set the value, and this
    // 10-second wait would time out.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The reader was released on the platform thread, not on the test thread.
    EXPECT_NE(done.get(), std::this_thread::get_id());
    // The scan outlives its reader and delivers nothing more.
    session->invalidateSession();
  }
}

}  // namespace
}  // namespace tavrix::sim
