#pragma once

// What the libnfc suites share: an emulated PN532 with a simulated lock in its field, a delegate
// that records what a scan reports, and blocking helpers around the reader's completions.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tavrix/host/reader_platform.h"
#include "tavrix/readers/libnfc/libnfc_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pn532/pn532_emulator.h"

namespace tavrix::testing {

using namespace std::chrono_literals;

// libnfc reads its environment; the kit's reader does not, so the tests set it here: no USB
// scan (and none of its messages) on machines without USB.
inline void quietLibnfc() {
  ::setenv("LIBNFC_AUTO_SCAN", "false", 1);
  ::setenv("LIBNFC_INTRUSIVE_SCAN", "false", 1);
}

class RecordingDelegate : public TagReaderSessionDelegate {
 public:
  explicit RecordingDelegate(std::thread::id caller) : caller_(caller) {}

  void tagReaderSessionDidBecomeActive(TagReaderSession&) override {
    Guard g(*this);
    ++active;
  }
  void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                              std::optional<ReaderError> error) override {
    Guard g(*this);
    ++ends;
    endError = std::move(error);
  }
  void tagReaderSessionDidDetectTags(TagReaderSession&,
                                     std::vector<std::shared_ptr<DetectedTag>> tags) override {
    Guard g(*this);
    detections.push_back(std::move(tags));
  }

  // Waits until `done` holds (checked under the delegate's lock) or `limit` passes.
  template <class Pred>
  bool waitFor(Pred done, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }

  std::shared_ptr<nfc::LibnfcTag> firstTag() {
    std::lock_guard lock(mutex_);
    if (detections.empty() || detections.front().empty()) {
      return nullptr;
    }
    return std::dynamic_pointer_cast<nfc::LibnfcTag>(detections.front().front());
  }

  // Read under the lock (in waitFor's predicate) or after the scan has ended.
  int active = 0;
  int ends = 0;
  std::optional<ReaderError> endError;
  std::vector<std::vector<std::shared_ptr<DetectedTag>>> detections;
  bool onCallerThread = false;  // a report arrived on the thread that created the scan
  bool overlapped = false;      // two reports ran at once

 private:
  struct Guard {
    explicit Guard(RecordingDelegate& d) : d_(d), lock_(d.mutex_) {
      d_.onCallerThread |= std::this_thread::get_id() == d_.caller_;
      d_.overlapped |= d_.inside_;
      d_.inside_ = true;
    }
    ~Guard() {
      d_.inside_ = false;
      lock_.unlock();
      d_.changed_.notify_all();
    }
    RecordingDelegate& d_;
    std::unique_lock<std::mutex> lock_;
  };

  const std::thread::id caller_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
};

struct SendResult {
  DataRef answer;
  std::optional<ReaderError> error;
  bool onCallerThread = false;
};

inline SendResult sendAndWait(DetectedTag& tag, const Bytes& command) {
  std::promise<SendResult> done;
  auto result = done.get_future();
  const auto caller = std::this_thread::get_id();
  tag.sendMiFareCommand(PlatformData::dataWithBytes(command.data(), command.size()),
                        [&done, caller](DataRef answer, std::optional<ReaderError> error) {
                          done.set_value(SendResult{std::move(answer), std::move(error),
                                                    std::this_thread::get_id() == caller});
                        });
  return result.get();
}

inline std::optional<ReaderError> connectAndWait(TagReaderSession& session,
                                                 std::shared_ptr<DetectedTag> tag) {
  std::promise<std::optional<ReaderError>> done;
  auto result = done.get_future();
  session.connectToTag(std::move(tag),
                       [&done](std::optional<ReaderError> error) { done.set_value(error); });
  return result.get();
}

// Waits up to 5 s for `condition`.
template <class Pred>
bool eventually(Pred condition) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline Bytes bytesOf(const DataRef& d) {
  return d && d->length() > 0 ? Bytes(d->bytes(), d->bytes() + d->length()) : Bytes{};
}

// The raw frames the chip was asked to send to a tag, in order.
inline std::vector<Bytes> rawFramesSent(const Pn532Emulator& emu) {
  std::vector<Bytes> out;
  for (const Bytes& c : emu.commands()) {
    if (c[0] == 0x42) {
      out.emplace_back(c.begin() + 1, c.end());
    } else if (c[0] == 0x40) {
      out.emplace_back(c.begin() + 2, c.end());
    }
  }
  return out;
}

class LibnfcFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quietLibnfc(); }

  LibnfcFixture() { emu.placeTag(lock, target); }

  nfc::LibnfcOptions options() const {
    nfc::LibnfcOptions o;
    o.connstring = emu.connstring();
    o.scanTimeLimit = 10s;
    return o;
  }

  std::shared_ptr<RecordingDelegate> newDelegate() const {
    return std::make_shared<RecordingDelegate>(std::this_thread::get_id());
  }

  Iso14443aTarget target{{0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, {0x00, 0x44}, 0x00};
  std::shared_ptr<sim::SimulatedLock> lock = std::make_shared<sim::SimulatedLock>();
  Pn532Emulator emu;
};

}  // namespace tavrix::testing
