// PcscReader against a smart-card service played in process: the scan's time limit, readers
// coming and going while a scan waits, answers fetched with GET RESPONSE, and how soon the end of
// a scan interrupts a wait on the service.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrix/readers/pcsc/pcsc_api.h"
#include "tavrix/readers/pcsc/pcsc_reader.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same ATR as in the frame tests, held as an array so stateOf can copy it into rgbAtr.
constexpr std::array<std::uint8_t, 20> kStorageAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C,
                                                   0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00,
                                                   0x03, 0x00, 0x00, 0x00, 0x00, 0x68};

// The service with its readers and one card, as pcsc-lite behaves: a status wait returns when
// a watched state differs from the caller's, at its time-out, or when cancelled while it blocks.
class Service {
 public:
  using Answer = std::function<Bytes(const Bytes& command)>;

  // Every lambda except the context ones captures this, so the Service must outlive every reader
  // built from this table. Context 1 is handed out and released without checks.
  std::shared_ptr<const pcsc::PcscApi> api() {
    auto api = std::make_shared<pcsc::PcscApi>();
    api->establishContext = [](DWORD, SCARDCONTEXT* c) {
      *c = 1;
      return SCARD_S_SUCCESS;
    };
    api->releaseContext = [](SCARDCONTEXT) { return SCARD_S_SUCCESS; };
    api->listReaders = [this](SCARDCONTEXT, char* names, DWORD* length) {
      return listReaders(names, length);
    };
    api->getStatusChange = [this](SCARDCONTEXT, DWORD ms, SCARD_READERSTATE* states, DWORD n) {
      return getStatusChange(ms, states, n);
    };
    // A cancel counts only while a status wait is blocked; one that arrives in the window before
    // blocking sets cancelled_ to false and is lost, as holdWait sets up.
    api->cancel = [this](SCARDCONTEXT) {
      std::lock_guard lock(mutex_);
      ++cancels_;
      cancelled_ = blocked_;
      changed_.notify_all();
      return SCARD_S_SUCCESS;
    };
    // Always handle 7 with protocol T1, but the connect fails with SCARD_E_NO_SMARTCARD until
    // insertCard.
    api->connect = [this](SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD* p) {
      std::lock_guard lock(mutex_);
      *h = 7;
      *p = SCARD_PROTOCOL_T1;
      return cardPresent_ ? SCARD_S_SUCCESS : SCARD_E_NO_SMARTCARD;
    };
    api->disconnect = [](SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; };
    // Records the command and copies answer_ under the lock, then plays the copy outside it, so an
    // answer function may call back into the Service without deadlock. With no answer set, the
    // reply is 6A 81.
    api->transmit = [this](SCARDHANDLE, DWORD, const BYTE* command, DWORD length, BYTE* answer,
                           DWORD* answerLength) {
      Answer play;
      const Bytes c(command, command + length);
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(c);
        play = answer_;
      }
      const Bytes a = play ? play(c) : Bytes{0x6A, 0x81};
      // An answer larger than the caller's buffer is refused, and nothing is copied.
      if (a.size() > *answerLength) {
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      std::memcpy(answer, a.data(), a.size());
      *answerLength = static_cast<DWORD>(a.size());
      return SCARD_S_SUCCESS;
    };
    return api;
  }

  // Bumping readerEvents_ changes the state reported for the PnP notification name, so a blocked
  // status wait that watches it wakes with a change.
  void setReaders(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    readers_ = std::move(names);
    ++readerEvents_;
    changed_.notify_all();
  }
  // Bumping cardEvents_ changes each listed reader's reported state even when the presence bit was
  // already set.
  void insertCard() {
    std::lock_guard lock(mutex_);
    cardPresent_ = true;
    ++cardEvents_;
    changed_.notify_all();
  }
  void answerWith(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<Bytes> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until a status wait blocks in the service.
  bool waitBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return blocked_; });
  }
  // The status wait number `call` (from 1) stops where it has begun but does not block yet, where
  // a cancel is lost, until releaseWait().
  void holdWait(int call) {
    std::lock_guard lock(mutex_);
    holdAt_ = call;
  }
  bool waitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return held_; });
  }
  void releaseWait() {
    std::lock_guard lock(mutex_);
    holdAt_ = 0;
    changed_.notify_all();
  }
  // Waits until the service has been asked to cancel.
  bool waitCancel() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return cancels_ > 0; });
  }

 private:
  // Builds a multi-string of names, each ending in NUL plus one final NUL: "A" and "B" give
  // "A\0B\0\0", length 5. A null names pointer only asks for the length.
  LONG listReaders(char* names, DWORD* length) {
    std::lock_guard lock(mutex_);
    if (readers_.empty()) {
      return SCARD_E_NO_READERS_AVAILABLE;
    }
    std::string multi;
    for (const auto& r : readers_) {
      multi += r;
      multi += '\0';
    }
    multi += '\0';
    if (names != nullptr) {
      if (*length < multi.size()) {
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      std::copy(multi.begin(), multi.end(), names);
    }
    *length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
  }

  // The state the service reports for `name` now, event counter included.
  DWORD stateOf(const std::string& name, SCARD_READERSTATE& s) const {
    if (name == "\\\\?PnP?\\Notification") {
      return readerEvents_ << 16U;
    }
    if (std::find(readers_.begin(), readers_.end(), name) == readers_.end()) {
      return SCARD_STATE_UNKNOWN;
    }
    if (!cardPresent_) {
      return SCARD_STATE_EMPTY | (cardEvents_ << 16U);
    }
    s.cbAtr = static_cast<DWORD>(kStorageAtr.size());
    std::memcpy(s.rgbAtr, kStorageAtr.data(), kStorageAtr.size());
    return SCARD_STATE_PRESENT | (cardEvents_ << 16U);
  }

  LONG getStatusChange(DWORD ms, SCARD_READERSTATE* states, DWORD n) {
    std::unique_lock lock(mutex_);
    // An entry counts as changed when the caller's state, minus the CHANGED flag, differs from
    // now, or when it is SCARD_STATE_UNAWARE. The first wait for a fresh state therefore returns
    // at once, with the event states filled in.
    const auto differs = [&] {
      bool any = false;
      for (DWORD i = 0; i < n; ++i) {
        const DWORD now = stateOf(states[i].szReader, states[i]);
        const bool changed = states[i].dwCurrentState == SCARD_STATE_UNAWARE ||
                             now != (states[i].dwCurrentState & ~DWORD{SCARD_STATE_CHANGED});
        states[i].dwEventState = now | (changed ? SCARD_STATE_CHANGED : 0);
        any = any || changed;
      }
      return any;
    };
    // waits_ counts every call. The held call pauses before blocked_ is set, so a cancel during
    // the pause is lost.
    if (++waits_ == holdAt_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return holdAt_ == 0; });
      held_ = false;
    }
    blocked_ = true;
    changed_.notify_all();
    // wait_for with a predicate tests it before sleeping, so an existing difference returns at
    // once, even with ms 0. It returns false only if the predicate is still false when the time
    // runs out.
    const bool woke = changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                        [&] { return cancelled_ || differs(); });
    blocked_ = false;
    // A cancel wins over a state change seen in the same wake-up. Clearing it keeps one cancel
    // from ending the next wait as well.
    if (cancelled_) {
      cancelled_ = false;
      return SCARD_E_CANCELLED;
    }
    return woke ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> readers_{"Desk Reader 00 00", "Other Reader 01 00"};
  DWORD readerEvents_ = 1;  // the reader list's change counter (arbitrary start)
  DWORD cardEvents_ = 0;
  bool cardPresent_ = false;
  // True only while a status wait sits in its timed wait, which is what makes a cancel count.
  bool blocked_ = false;
  bool cancelled_ = false;
  int waits_ = 0;
  int holdAt_ = 0;
  bool held_ = false;
  int cancels_ = 0;
  Answer answer_;
  std::vector<Bytes> sent_;
};

// What a scan reported.
struct Delegate : TagReaderSessionDelegate {
  void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}
  void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                              std::optional<ReaderError> e) override {
    std::lock_guard lock(mutex);
    ended = true;
    error = std::move(e);
    endedAt = Clock::now();
    changed.notify_all();
  }
  void tagReaderSessionDidDetectTags(TagReaderSession&,
                                     std::vector<std::shared_ptr<DetectedTag>> tags) override {
    std::lock_guard lock(mutex);
    tag = tags.empty() ? nullptr : tags.front();
    changed.notify_all();
  }
  bool waitEnded(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return ended; });
  }
  std::shared_ptr<DetectedTag> waitTag() {
    std::unique_lock lock(mutex);
    // Returns null if the scan ended without a tag or if 5 s passed.
    changed.wait_for(lock, 5s, [this] { return tag != nullptr || ended; });
    return tag;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::optional<ReaderError> error;
  Clock::time_point endedAt;
  std::shared_ptr<DetectedTag> tag;
};

pcsc::PcscOptions optionsFor(Service& service) {
  pcsc::PcscOptions o;
  // "desk" is expected to pick "Desk Reader 00 00", as the unplug message below shows.
  o.reader = "desk";
  o.api = service.api();
  return o;
}

struct Scan {
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::shared_ptr<TagReaderSession> session;
};

// A failed creation is recorded with EXPECT and returns a Scan with a null session, so a caller's
// later asserts fail on their own.
Scan beginScan(pcsc::PcscReader& reader) {
  Scan scan;
  const SessionCreation created = reader.createSession(PollingOption::ISO14443, scan.delegate);
  EXPECT_TRUE(created.session) << created.error;
  scan.session = created.session;
  if (scan.session) {
    scan.session->beginSession();
  }
  return scan;
}

TEST(PcscScan, EndsAtItsTimeLimitEvenWhileAWaitOnTheServiceWouldLastLonger) {
  Service service;
  pcsc::PcscOptions o = optionsFor(service);
  // The 10 s status wait outlasts the 150 ms limit, so the scan must end by its own limit, no
  // earlier than 150 ms and well within 5 s.
  o.scanTimeLimit = 150ms;
  o.statusWait = 10s;
  pcsc::PcscReader reader(o);
  const auto began = Clock::now();
  Scan scan = beginScan(reader);
  ASSERT_TRUE(scan.delegate->waitEnded(5s));
  ASSERT_TRUE(scan.delegate->error);
  EXPECT_EQ(scan.delegate->error->code, pcsc::errc::TIME_LIMIT);
  EXPECT_GE(scan.delegate->endedAt - began, 150ms);
}

// Readers come and go while the scan waits for a card: only losing the chosen one ends it.
TEST(PcscScan, ReadersChangingDuringAScan) {
  struct Case {
    const char* what;
    std::vector<std::string> readersAfter;
    bool ends;
  };
  const Case cases[] = {
      {"the chosen reader unplugged", {"Other Reader 01 00"}, true},
      {"every reader unplugged", {}, true},
      {"another reader unplugged", {"Desk Reader 00 00"}, false},
      {"a reader plugged in", {"Desk Reader 00 00", "Other Reader 01 00", "New 02 00"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service service;
    pcsc::PcscOptions o = optionsFor(service);
    o.statusWait = 10s;
    // The reader is declared after the service, so it is destroyed first, while the service's
    // captured this is still valid.
    pcsc::PcscReader reader(o);
    Scan scan = beginScan(reader);
    // Waiting until the scan blocks makes the change arrive during a wait, where the PnP counter
    // has to wake it.
    ASSERT_TRUE(service.waitBlocked());
    service.setReaders(c.readersAfter);
    if (c.ends) {
      ASSERT_TRUE(scan.delegate->waitEnded());
      ASSERT_TRUE(scan.delegate->error);
      // The error code is the service's own SCARD_E_UNKNOWN_READER, and the message names the lost
      // reader.
      EXPECT_EQ(scan.delegate->error->code, static_cast<std::int32_t>(SCARD_E_UNKNOWN_READER));
      EXPECT_NE(scan.delegate->error->message.find("\"Desk Reader 00 00\" was unplugged"),
                std::string::npos)
          << scan.delegate->error->message;
    } else {
      // In the cases that go on, the scan must still detect a card inserted after the reader
      // change and must not have ended.
      service.insertCard();
      EXPECT_TRUE(scan.delegate->waitTag()) << "the scan did not go on to find the card";
      EXPECT_FALSE(scan.delegate->ended);
      scan.session->invalidateSession();
      EXPECT_TRUE(scan.delegate->waitEnded());
    }
  }
}

// An ACR122-style reader may keep the chip's answer back (61 LEN) until a GET RESPONSE asks.
TEST(PcscScan, DirectTransmitAnswersHeldBackAreFetchedWithGetResponse) {
  // GET RESPONSE FF C0 00 00 asks for the 07 bytes the reader reported as held.
  const Bytes getResponse{0xFF, 0xC0, 0x00, 0x00, 0x07};
  struct Case {
    const char* what;
    Bytes fetched;              // the answer to GET RESPONSE
    std::optional<Bytes> data;  // the tag's answer, or an error with `code`
    std::int32_t code = 0;
  };
  const Case cases[] = {
      {"held answer",
       {0xD5, 0x43, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x90, 0x00},
       Bytes{0x0A, 0x0B, 0x0C, 0x0D}},
      {"nothing pending", {0x63, 0x00}, std::nullopt, pcsc::errc::READER_REFUSED},
      {"chip time-out", {0xD5, 0x43, 0x01, 0x90, 0x00}, std::nullopt, pcsc::errc::NO_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service service;
    service.answerWith([&](const Bytes& command) {
      // Every command except GET RESPONSE is answered with 61 07: seven answer bytes held back.
      return command == getResponse ? c.fetched : Bytes{0x61, 0x07};
    });
    // The card is present before the scan, so the first status wait already reports it with its
    // ATR.
    service.insertCard();
    pcsc::PcscOptions o = optionsFor(service);
    o.exchange = pcsc::ExchangeKind::DIRECT_TRANSMIT;
    pcsc::PcscReader reader(o);
    Scan scan = beginScan(reader);
    const auto tag = scan.delegate->waitTag();
    ASSERT_TRUE(tag);
    std::promise<std::optional<ReaderError>> connected;
    scan.session->connectToTag(
        tag, [&](const std::optional<ReaderError>& e) { connected.set_value(e); });
    // get() blocks until the connect callback runs; an empty optional means no error.
    ASSERT_FALSE(connected.get_future().get());

    const Bytes frame{0x30, 0x04};
    std::promise<std::pair<DataRef, std::optional<ReaderError>>> sent;
    tag->sendMiFareCommand(PlatformData::dataWithBytes(frame.data(), frame.size()),
                           [&](DataRef answer, std::optional<ReaderError> e) {
                             sent.set_value({std::move(answer), std::move(e)});
                           });
    const auto [answer, error] = sent.get_future().get();
    if (c.data) {
      ASSERT_TRUE(answer) << (error ? error->message : "");
      EXPECT_EQ(Bytes(answer->bytes(), answer->bytes() + answer->length()), *c.data);
    } else {
      EXPECT_FALSE(answer);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code) << error->message;
    }
    const auto commands = service.sent();
    // Exactly one direct transmit, then one GET RESPONSE, whether or not the fetched answer turns
    // out to be an error.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, 0x30, 0x04}));
    EXPECT_EQ(commands[1], getResponse);
    scan.session->invalidateSession();
    EXPECT_TRUE(scan.delegate->waitEnded());
  }
}

// A scan that waits on the service for a card is ended at once, not at the end of the wait.
TEST(PcscScan, EndingAScanInterruptsTheWaitOnTheService) {
  struct Case {
    const char* what;
    std::function<void(pcsc::PcscReader&, TagReaderSession&)> end;
  };
  // Three ways to end a scan: two invalidations, or a new scan that takes the reader over.
  const Case cases[] = {
      {"invalidate", [](pcsc::PcscReader&, TagReaderSession& s) { s.invalidateSession(); }},
      {"invalidate with a message",
       [](pcsc::PcscReader&, TagReaderSession& s) {
         s.invalidateSessionWithErrorMessage("closed by the host");
       }},
      {"another scan begins",
       [](pcsc::PcscReader& r, TagReaderSession&) {
         auto other = std::make_shared<Delegate>();
         const SessionCreation created = r.createSession(PollingOption::ISO14443, other);
         ASSERT_TRUE(created.session);
         created.session->beginSession();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service service;
    pcsc::PcscOptions o = optionsFor(service);
    // The 60 s wait is far beyond the 10 s the test allows, so only an interrupted wait can meet
    // the limit.
    o.statusWait = 60s;
    pcsc::PcscReader reader(o);
    Scan scan = beginScan(reader);
    ASSERT_TRUE(service.waitBlocked());
    c.end(reader, *scan.session);
    // Far below the wait of 60 s: the service was interrupted.
    EXPECT_TRUE(scan.delegate->waitEnded(10s));
  }
  // Destroying the reader ends its scan just as promptly.
  Service service;
  pcsc::PcscOptions o = optionsFor(service);
  o.statusWait = 60s;
  auto reader = std::make_unique<pcsc::PcscReader>(o);
  Scan scan = beginScan(*reader);
  ASSERT_TRUE(service.waitBlocked());
  const auto before = Clock::now();
  // reset must not return before the scan has ended: waitEnded(0ms) checks that the delegate was
  // already told, with READER_CLOSED.
  reader.reset();
  EXPECT_LT(Clock::now() - before, 10s);
  ASSERT_TRUE(scan.delegate->waitEnded(0ms));
  ASSERT_TRUE(scan.delegate->error);
  EXPECT_EQ(scan.delegate->error->code, pcsc::errc::READER_CLOSED);
}

// The end of a scan that comes after the reader decided to wait on the service but before the
// wait blocks, where the service drops a cancel, still interrupts the wait.
TEST(PcscScan, EndingAScanJustBeforeTheWaitBlocksStillInterruptsIt) {
  struct Case {
    const char* what;
    bool destroy;  // destroy the reader, else invalidate the scan
  };
  for (const Case c : {Case{"invalidate", false}, Case{"the reader destroyed", true}}) {
    SCOPED_TRACE(c.what);
    Service service;
    pcsc::PcscOptions o = optionsFor(service);
    o.statusWait = 60s;
    auto reader = std::make_unique<pcsc::PcscReader>(o);
    // The first wait returns at once with the reader's state; the second waits for a change.
    service.holdWait(2);
    Scan scan = beginScan(*reader);
    ASSERT_TRUE(service.waitHeld());
    // Ending runs on another thread, because the main thread must release the held wait while the
    // ending is under way.
    auto ending = std::async(std::launch::async, [&] {
      if (c.destroy) {
        reader.reset();
      } else {
        scan.session->invalidateSession();
      }
    });
    // The cancel arrives while the wait is held and blocked_ is false, so the service drops it.
    ASSERT_TRUE(service.waitCancel());
    // From here the wait blocks for up to 60 s, and only a repeated cancel or some other wake-up
    // can end the scan within 10 s.
    service.releaseWait();
    // Far below the wait of 60 s: the service was interrupted.
    EXPECT_TRUE(scan.delegate->waitEnded(10s));
    ending.get();
    // Destroying the reader must end the scan with an error; a plain invalidation ends it without
    // one.
    ASSERT_TRUE(scan.delegate->error || !c.destroy);
    EXPECT_EQ(scan.delegate->error.has_value(), c.destroy);
  }
}

}  // namespace
}  // namespace tavrix::testing
