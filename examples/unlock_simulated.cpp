// Unlocks a simulated lock the way a host application does: through IOSNFCHelper, over the
// simulated reader platform. Every text of the scanning sheet and every host callback is printed
// as it arrives.
//
// What a host does:
//   - implements IOSNFCCallbacks, where it hears about the lock, the charge, the motor and the end;
//   - creates an IOSNFCHelper with those callbacks and a reader platform;
//   - calls an operation (here unlock) and startScan, in either order.
// The user then holds the phone (here: the simulated lock) to the reader.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/readers/simulated/simulated_reader.h"

namespace {

using namespace tavrix;

std::mutex printing;

template <class... Args>
void print(const char* format, Args... args) {
  const std::lock_guard lock(printing);
  if constexpr (sizeof...(Args) == 0) {
    std::fputs(format, stdout);
  } else {
    std::printf(format, args...);
  }
  std::fflush(stdout);
}

// The host's callbacks. They come from the adapter's background threads; a real app would hand
// them over to its UI thread.
class PrintingHost : public IOSNFCCallbacks {
 public:
  void discovered(std::string id, bool isNew, std::int32_t rssi) override {
    print("  host   discovered lock %s%s, signal %d\n", id.c_str(), isNew ? " (new)" : "",
          static_cast<int>(rssi));
  }
  void charging(std::string res, std::int32_t level) override {
    print("  host   charging %s %d%%\n", res.c_str(), static_cast<int>(level));
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    print("  host   controlling %s %s %d%%\n", ctrl.c_str(), res.c_str(),
          static_cast<int>(progress));
  }
  void setKey(std::string res, std::string) override { print("  host   setKey %s\n", res.c_str()); }
  void customData(std::string res, CustomDataConfig config, DataRef) override {
    print("  host   customData %s %s\n", std::string(name(config)).c_str(), res.c_str());
  }
  void finished() override {
    print("  host   finished\n");
    done.set_value();
  }

  std::promise<void> done;
};

// The simulated reader, with every change of the scanning sheet printed. A phone shows these
// texts in its own scanning sheet; here they go to the terminal.
class SheetPrinter : public ReaderPlatform {
 public:
  explicit SheetPrinter(std::shared_ptr<sim::SimulatedReader> reader)
      : reader_(std::move(reader)) {}

  SessionCreation createSession(PollingOption option,
                                std::shared_ptr<TagReaderSessionDelegate> delegate) override {
    SessionCreation created = reader_->createSession(option, std::move(delegate));
    if (created.session) {
      created.session = std::make_shared<Session>(std::move(created.session));
    }
    return created;
  }

 private:
  class Session : public TagReaderSession {
   public:
    explicit Session(std::shared_ptr<TagReaderSession> inner) : inner_(std::move(inner)) {}
    void setAlertMessage(std::string text) override {
      print("  sheet  %s\n", text.c_str());
      inner_->setAlertMessage(std::move(text));
    }
    void beginSession() override { inner_->beginSession(); }
    void invalidateSession() override {
      print("  sheet  (closed)\n");
      inner_->invalidateSession();
    }
    void invalidateSessionWithErrorMessage(std::string errorMessage) override {
      print("  sheet  (closed with error) %s\n", errorMessage.c_str());
      inner_->invalidateSessionWithErrorMessage(std::move(errorMessage));
    }
    void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) override {
      inner_->connectToTag(std::move(tag), std::move(completion));
    }

   private:
    std::shared_ptr<TagReaderSession> inner_;
  };

  std::shared_ptr<sim::SimulatedReader> reader_;
};

}  // namespace

int main() {
  auto reader = std::make_shared<sim::SimulatedReader>();
  auto lock = std::make_shared<sim::SimulatedLock>();
  const std::string password = lock->config().password;
  print("A simulated lock, %s, opened with the password \"%s\".\n",
        lock->state().locked ? "locked" : "unlocked", password.c_str());

  auto host = std::make_shared<PrintingHost>();
  std::future<void> finished = host->done.get_future();
  {
    IOSNFCHelper helper(host, std::make_shared<SheetPrinter>(reader));
    helper.unlock(password);
    if (helper.startScan().status != ScanStatus::STARTED) {
      print("No scan could be opened.\n");
      return 1;
    }
    print("Unlock asked for and scan open; the lock comes into the reader's field:\n");
    reader->bringIntoField(lock);
    // The run pauses 2 seconds before it finishes, so the user can read the outcome.
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      print("The run did not finish.\n");
      return 1;
    }
  }

  const bool unlocked = !lock->state().locked;
  print("The lock is now %s.\n", unlocked ? "unlocked" : "still locked");
  return unlocked ? 0 : 1;
}
