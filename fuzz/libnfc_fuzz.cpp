// The libnfc reader on whatever libnfc hands back, through a driver the fuzzer scripts: devices
// that do not open, calls that fail with any code, polls that find nothing or targets with any
// claimed UID length, exchanges that answer any number of bytes (beyond the buffer too) or fail.
// One scan runs to its end: it must report its end exactly once, every connection and every
// command must complete exactly once, an answer must be exactly the bytes the device wrote
// (never more than the buffer it was given), a failed exchange must carry libnfc's code (or the
// reader's overflow code for a length beyond the buffer), and a detected tag's UID must be the
// bytes the poll filled in, cut to libnfc's ten.
//
// Input: the results of the device's setup calls, then the tag's poll results and exchange
// answers, taken as the reader asks for them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tavrix/readers/libnfc/libnfc_driver.h"
#include "tavrix/readers/libnfc/libnfc_reader.h"

namespace tavrix::fuzz {
namespace {

namespace lerr = nfc::libnfc_error;
using namespace std::chrono_literals;

// Longest wait for the reader's thread; longer is a hang.
constexpr auto kPatience = 10s;
constexpr std::size_t kMaxSends = 8;

// libnfc's codes, and now and then any negative number.
int errorFrom(Input& in) {
  static constexpr int kCodes[] = {lerr::IO_ERROR,
                                   lerr::INVALID_ARG,
                                   lerr::NOT_SUPPORTED,
                                   lerr::NO_SUCH_DEVICE,
                                   lerr::ANSWER_OVERFLOW,
                                   lerr::TIMED_OUT,
                                   lerr::ABORTED,
                                   lerr::NOT_IMPLEMENTED,
                                   lerr::TARGET_RELEASED,
                                   lerr::RF_TRANSMISSION,
                                   lerr::MIFARE_AUTH,
                                   lerr::SOFTWARE,
                                   lerr::CHIP};
  const std::uint8_t b = in.byte();
  if (b < 0xF0) {
    return kCodes[b % std::size(kCodes)];
  }
  return -static_cast<int>(in.half()) - 1;
}

// A setup call's result: mostly success.
int setupResult(Input& in) {
  return in.byte() < 0xE0 ? 0 : errorFrom(in);
}

// What the fuzzer's device did, for the checks after the scan. Shared with the reader's thread.
struct Record {
  std::mutex mutex;
  std::vector<Bytes> answers;  // what each exchange wrote, in order
  std::vector<int> results;    // what each exchange returned
  std::vector<std::size_t> capacities;
  std::optional<nfc::NfcTargetA> target;  // the last target a poll reported
  // Set once the input has run: the device is unplugged (every call fails), for the reset.
  std::atomic<bool> unplugged{false};
};

class ScriptDevice final : public nfc::NfcDevice {
 public:
  ScriptDevice(Input& in, std::mutex& inMutex, Record& record)
      : in_(in), inMutex_(inMutex), record_(record) {}

  std::string name() const override { return "script"; }
  std::string connstring() const override { return "script:0"; }
  int initiatorInit() override { return setup(); }
  int setProperty(nfc::NfcProperty, bool) override { return setup(); }

  int selectPassiveTargetA(nfc::NfcTargetA& out) override {
    std::lock_guard lock(inMutex_);
    if (in_.empty() || record_.unplugged) {
      return lerr::IO_ERROR;  // the reader unplugged: the scan ends
    }
    const std::uint8_t b = in_.byte();
    if (b < 0x20) {
      return 0;  // nothing in the field
    }
    if (b >= 0xF0) {
      return errorFrom(in_);
    }
    nfc::NfcTargetA t;
    t.atqa = {in_.byte(), in_.byte()};
    t.sak = in_.byte();
    const std::uint8_t length = in_.byte();
    t.uidLength = length < 0xF0 ? length % 11 : std::size_t{in_.half()};
    for (auto& u : t.uid) {
      u = in_.byte();
    }
    out = t;
    std::lock_guard recorded(record_.mutex);
    record_.target = t;
    return b < 0xE8 ? 1 : static_cast<int>(b - 0xE6);  // now and then a count above one
  }

  int transceive(const std::uint8_t*, std::size_t txLength, std::uint8_t* rx,
                 std::size_t rxCapacity, int) override {
    require(txLength > 0, "an empty command reached the device");
    require(!record_.unplugged, "an exchange after the end of the input's scan");
    std::lock_guard lock(inMutex_);
    int n = lerr::RF_TRANSMISSION;
    Bytes written;
    if (!in_.empty()) {
      const std::uint8_t b = in_.byte();
      if (b >= 0xF0) {
        n = errorFrom(in_);
      } else if (b >= 0xE0) {
        // A length beyond the buffer, as a confused driver might claim; nothing is written
        // past the buffer.
        n = static_cast<int>(rxCapacity + 1 + in_.half());
        written = in_.bytes(std::min<std::size_t>(rxCapacity, 64));
      } else {
        written = in_.bytes(std::min<std::size_t>(b % 48, rxCapacity));
        n = static_cast<int>(written.size());
      }
    }
    std::copy(written.begin(), written.end(), rx);
    std::lock_guard recorded(record_.mutex);
    record_.answers.push_back(std::move(written));
    record_.results.push_back(n);
    record_.capacities.push_back(rxCapacity);
    return n;
  }

  std::string lastError() const override { return "scripted failure"; }

 private:
  int setup() {
    if (record_.unplugged) {
      return lerr::IO_ERROR;
    }
    std::lock_guard lock(inMutex_);
    return setupResult(in_);
  }

  Input& in_;
  std::mutex& inMutex_;
  Record& record_;
};

class ScriptDriver final : public nfc::NfcDriver {
 public:
  ScriptDriver(Input& in, std::mutex& inMutex, Record& record)
      : in_(in), inMutex_(inMutex), record_(record) {}

  std::unique_ptr<nfc::NfcDevice> open(const std::string&) override {
    {
      std::lock_guard lock(inMutex_);
      if (in_.byte() >= 0xF8) {
        return nullptr;
      }
    }
    return std::make_unique<ScriptDevice>(in_, inMutex_, record_);
  }

 private:
  Input& in_;
  std::mutex& inMutex_;
  Record& record_;
};

// A send's outcome against what the device did in the exchange it made (if any).
void checkSend(const DataRef& answer, const std::optional<ReaderError>& error, const Record& record,
               std::size_t exchangesBefore) {
  require((answer != nullptr) != error.has_value(),
          "a command completed with both an answer and an error, or with neither");
  if (record.results.size() == exchangesBefore) {
    require(error.has_value(), "an answer without an exchange");
    return;
  }
  require(record.results.size() == exchangesBefore + 1, "one command, several exchanges");
  const int n = record.results.back();
  const Bytes& written = record.answers.back();
  if (n >= 0 && static_cast<std::size_t>(n) <= record.capacities.back()) {
    require(answer != nullptr, "a successful exchange reported as failed");
    require(std::equal(answer->bytes(), answer->bytes() + answer->length(), written.begin(),
                       written.end()),
            "an answer other than the bytes the device wrote");
  } else if (n >= 0) {
    require(error && error->code == lerr::ANSWER_OVERFLOW,
            "a length beyond the buffer was not reported as an overflow");
  } else {
    require(error && error->code == n, "a failed exchange without libnfc's code");
  }
}

void checkUid(const nfc::LibnfcTag& tag, const Record& record) {
  require(record.target.has_value(), "a tag without a poll that found it");
  const nfc::NfcTargetA& t = *record.target;
  const Bytes& uid = tag.uid();
  require(uid.size() <= t.uid.size() && uid.size() <= t.uidLength,
          "a UID longer than libnfc's buffer or than the chip claimed");
  require(std::equal(uid.begin(), uid.end(), t.uid.begin()), "a UID of other bytes");
  require(tag.atqa().size() == 2, "an ATQA that is not two bytes");
}

// The scan's script, played on the reader's own thread from its reports and completions: the
// detected tag is connected, sent its commands one after the other, and the scan invalidated
// after the last; the fuzzer's thread only waits for the end. Each completion must come once.
class Script final : public TagReaderSessionDelegate {
 public:
  Script(Input& in, std::mutex& inMutex, Record& record)
      : in_(in), inMutex_(inMutex), record_(record) {}

  void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}
  void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                              std::optional<ReaderError>) override {
    bool over = false;
    {
      std::lock_guard lock(mutex_);
      ++ends_;
      over = isOver();
    }
    // Woken only when it may go on, and without the lock, which it would wait for otherwise.
    if (over) {
      changed_.notify_all();
    }
  }
  void tagReaderSessionDidDetectTags(TagReaderSession& session,
                                     std::vector<std::shared_ptr<DetectedTag>> tags) override {
    {
      std::lock_guard lock(mutex_);
      require(ends_ == 0, "a detection after the end of the scan");
      found_ = found_ || !tags.empty();
    }
    if (tags.empty() || tag_) {
      return;
    }
    tag_ = std::dynamic_pointer_cast<nfc::LibnfcTag>(tags.front());
    require(tag_ != nullptr, "the reader detected something that is not its tag");
    {
      std::lock_guard lock(record_.mutex);
      checkUid(*tag_, record_);
    }
    session_ = &session;
    auto called = std::make_shared<bool>(false);
    session.connectToTag(tag_, [this, called](std::optional<ReaderError> e) {
      require(!std::exchange(*called, true), "a completion was called twice");
      {
        std::lock_guard lock(inMutex_);
        sends_ = e ? 0 : in_.byte() % (kMaxSends + 1);
      }
      next();
    });
  }

  // Waits for the end of the scan, and for the script's last step when a tag was found;
  // whether one was.
  bool awaitEnd() {
    std::unique_lock lock(mutex_);
    require(changed_.wait_for(lock, kPatience, [&] { return isOver(); }),
            "the scan did not end, or a completion never came");
    return found_;
  }

  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  // The next command, or the end of the scan after the last.
  void next() {
    if (sends_ == 0) {
      session_->invalidateSession();
      bool over = false;
      {
        std::lock_guard lock(mutex_);
        scriptDone_ = true;
        over = isOver();
      }
      if (over) {
        changed_.notify_all();
      }
      return;
    }
    --sends_;
    Bytes command;
    {
      std::lock_guard lock(inMutex_);
      command = in_.bytes(1 + in_.byte() % 16);
    }
    if (command.empty()) {
      command.push_back(0x30);
    }
    std::size_t before = 0;
    {
      std::lock_guard lock(record_.mutex);
      before = record_.results.size();
    }
    auto called = std::make_shared<bool>(false);
    tag_->sendMiFareCommand(
        PlatformData::dataWithBytes(command.data(), command.size()),
        [this, called, before](DataRef answer, std::optional<ReaderError> error) {
          require(!std::exchange(*called, true), "a completion was called twice");
          {
            std::lock_guard lock(record_.mutex);
            checkSend(answer, error, record_, before);
          }
          next();
        });
  }

  // Under mutex_: the scan has ended and the script has taken its last step.
  bool isOver() const { return ends_ > 0 && (!found_ || scriptDone_); }

  Input& in_;
  std::mutex& inMutex_;
  Record& record_;
  // the reader's thread
  std::shared_ptr<nfc::LibnfcTag> tag_;
  TagReaderSession* session_ = nullptr;
  std::size_t sends_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  int ends_ = 0;
  bool found_ = false;
  bool scriptDone_ = false;
};

// A device that fails every call as an unplugged reader does.
class GoneDevice final : public nfc::NfcDevice {
 public:
  std::string name() const override { return "gone"; }
  std::string connstring() const override { return "gone:0"; }
  int initiatorInit() override { return lerr::IO_ERROR; }
  int setProperty(nfc::NfcProperty, bool) override { return lerr::IO_ERROR; }
  int selectPassiveTargetA(nfc::NfcTargetA&) override { return lerr::IO_ERROR; }
  int transceive(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, int) override {
    return lerr::IO_ERROR;
  }
  std::string lastError() const override { return "unplugged"; }
};

// The driver of the one reader every input uses: the input's script while it runs, between
// inputs a device that is gone at once.
class InputDriver final : public nfc::NfcDriver {
 public:
  void use(std::shared_ptr<nfc::NfcDriver> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::unique_ptr<nfc::NfcDevice> open(const std::string& connstring) override {
    std::shared_ptr<nfc::NfcDriver> script;
    {
      std::lock_guard lock(mutex_);
      script = script_;
    }
    return script ? script->open(connstring) : std::make_unique<GoneDevice>();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<nfc::NfcDriver> script_;
};

// What ends a scan and nothing more.
struct Ending final : TagReaderSessionDelegate {
  void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}
  void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                              std::optional<ReaderError>) override {
    ended.set_value();
  }
  void tagReaderSessionDidDetectTags(TagReaderSession&,
                                     std::vector<std::shared_ptr<DetectedTag>>) override {}
  std::promise<void> ended;
};

// One reader for every input: a reader and its thread per input cost more than the input. A
// reader whose device was lost holds nothing of the scans before (no device, no scan, no
// suspicion), as a new one; so after each input a scan on a device that is gone at once puts it
// back in that state, and, coming after every piece of work the input queued, lets the input's
// checks know that nothing more can come.
struct SharedReader {
  std::shared_ptr<InputDriver> driver = std::make_shared<InputDriver>();
  std::unique_ptr<nfc::LibnfcReader> reader = [this] {
    nfc::LibnfcOptions options;
    options.pollInterval = 0ms;
    options.driver = driver;
    return std::make_unique<nfc::LibnfcReader>(options);
  }();

  // `record`'s device, if the reader still has it, is unplugged first.
  void reset(Record& record) {
    record.unplugged = true;
    driver->use(nullptr);
    auto ending = std::make_shared<Ending>();
    auto ended = ending->ended.get_future();
    SessionCreation created = reader->createSession(PollingOption::ISO14443, ending);
    require(created.session != nullptr, "the reader could not be reset");
    created.session->beginSession();
    require(ended.wait_for(kPatience) == std::future_status::ready, "the reset scan did not end");
  }
};

void fuzzOne(Input& in) {
  static SharedReader shared;
  std::mutex inMutex;
  Record record;
  shared.driver->use(std::make_shared<ScriptDriver>(in, inMutex, record));
  nfc::LibnfcReader& reader = *shared.reader;

  auto script = std::make_shared<Script>(in, inMutex, record);
  SessionCreation created = reader.createSession(PollingOption::ISO14443, script);
  if (!created.session) {
    require(!created.error.empty(), "no scan and no reason");
    shared.reset(record);
    return;
  }
  created.session->beginSession();
  if (!script->awaitEnd()) {
    // Invalidated after its end, a scan must not end a second time.
    created.session->invalidateSession();
  }
  shared.reset(record);  // after all the input's work on the reader's thread: nothing more can come
  require(script->ends() == 1, "a scan ended more than once");
}

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::Input in(data, size);
  tavrix::fuzz::fuzzOne(in);
  return 0;
}
