// The PC/SC reader against a scripted smart-card service: the fuzzer plays the service, the
// reader and its card (result codes, card states, answer-to-reset, every answer to a command) while
// a scan finds the card, connects and sends frames through either exchange kind. The reader must
// survive every answer, report each completion exactly once, with an answer or an error (never
// both, never neither), and end the scan.
//
// Input: one byte of options (exchange kind, answer-to-reset, a reader of its own), then the
// script: each service call takes the bytes it needs; a call made after the script has run out
// finds no service.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tavrix/readers/pcsc/pcsc_api.h"
#include "tavrix/readers/pcsc/pcsc_reader.h"

namespace tavrix::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr char kReaderNames[] = "Fuzz Reader 00 00\0";
Bytes storageAtr() {
  return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
          0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};
}

constexpr LONG kCodes[] = {SCARD_S_SUCCESS,        SCARD_E_NOT_TRANSACTED, SCARD_W_REMOVED_CARD,
                           SCARD_E_NO_SERVICE,     SCARD_E_TIMEOUT,        SCARD_E_NO_SMARTCARD,
                           SCARD_E_UNKNOWN_READER, SCARD_E_INVALID_HANDLE};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  Bytes bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // A result code: mostly success.
  LONG code() {
    const std::uint8_t b = byte();
    return b < 0xC0 ? SCARD_S_SUCCESS : kCodes[b % std::size(kCodes)];
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// What the service plays now: the current input's script and card. Readers outlive an input, so
// every call looks the script up here; between inputs there is none and the service is gone.
struct Stage {
  std::mutex mutex;
  std::shared_ptr<Script> script;
  Bytes atr;
};

std::shared_ptr<const pcsc::PcscApi> scriptedApi(const std::shared_ptr<Stage>& stage) {
  auto api = std::make_shared<pcsc::PcscApi>();
  api->establishContext = [stage](DWORD, SCARDCONTEXT* c) {
    std::lock_guard lock(stage->mutex);
    *c = 1;
    return !stage->script || stage->script->empty() ? SCARD_E_NO_SERVICE : SCARD_S_SUCCESS;
  };
  api->releaseContext = [](SCARDCONTEXT) { return SCARD_S_SUCCESS; };
  api->listReaders = [stage](SCARDCONTEXT, char* names, DWORD* length) {
    std::lock_guard lock(stage->mutex);
    if (!stage->script || stage->script->empty()) {
      return SCARD_E_NO_SERVICE;
    }
    if (names != nullptr) {
      std::memcpy(names, kReaderNames, std::min<std::size_t>(*length, sizeof kReaderNames));
    }
    *length = sizeof kReaderNames;
    return SCARD_S_SUCCESS;
  };
  api->getStatusChange = [stage](SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD n) {
    std::lock_guard lock(stage->mutex);
    Script* s = stage->script.get();
    if (s == nullptr || s->empty()) {
      return SCARD_E_NO_SERVICE;
    }
    const LONG rv = s->code();
    const std::uint8_t what = s->byte();
    for (DWORD i = 0; i < n; ++i) {
      states[i].dwEventState = states[i].dwCurrentState;
    }
    switch (what % 4) {
      case 0:  // a card
        states[0].dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT;
        states[0].cbAtr = static_cast<DWORD>(stage->atr.size());
        std::copy(stage->atr.begin(), stage->atr.end(), states[0].rgbAtr);
        break;
      case 1:
        states[0].dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_EMPTY;
        break;
      case 2:  // the reader list changed
        states[n - 1].dwEventState = SCARD_STATE_CHANGED;
        break;
      default:  // a state of the fuzzer's choosing
        states[0].dwEventState = s->byte() | (static_cast<DWORD>(s->byte()) << 8);
        states[0].cbAtr = s->byte();
        break;
    }
    return rv;
  };
  api->cancel = [](SCARDCONTEXT) { return SCARD_S_SUCCESS; };
  api->connect = [stage](SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD* p) {
    std::lock_guard lock(stage->mutex);
    *h = 7;
    *p = SCARD_PROTOCOL_T1;
    return !stage->script || stage->script->empty() ? SCARD_E_NO_SERVICE : stage->script->code();
  };
  api->disconnect = [](SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; };
  api->transmit = [stage](SCARDHANDLE, DWORD, const BYTE*, DWORD, BYTE* answer, DWORD* length) {
    std::lock_guard lock(stage->mutex);
    Script* s = stage->script.get();
    if (s == nullptr || s->empty()) {
      return SCARD_E_NO_SERVICE;
    }
    const LONG rv = s->code();
    // A length byte, a length above the room now and then, and the answer's bytes.
    const std::uint8_t n = s->byte();
    const Bytes b = s->bytes(n);
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), *length), answer);
    *length = (n == 0xFF) ? *length + 1 : static_cast<DWORD>(b.size());
    return rv;
  };
  return api;
}

template <class T>
struct Once {
  std::mutex mutex;
  int calls = 0;
  T value{};
  void set(T v) {
    std::lock_guard lock(mutex);
    ++calls;
    value = std::move(v);
  }
};

// Plays the host and checks the reader's contract. When the card is found it connects, sends
// the frames and ends the scan at once from inside the report, as a host that does not wait
// would: the reader takes them in order on its own thread, and each completion comes before the
// scan's end.
struct Delegate : TagReaderSessionDelegate {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<DetectedTag> tag;
  int ends = 0;
  Once<bool> connected;
  std::array<Once<int>, 8> sent;

  void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}
  void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                              std::optional<ReaderError>) override {
    std::lock_guard lock(mutex);
    ++ends;
    changed.notify_all();
  }
  void tagReaderSessionDidDetectTags(TagReaderSession& session,
                                     std::vector<std::shared_ptr<DetectedTag>> tags) override {
    if (tags.size() != 1 || !tags.front()) {
      std::abort();
    }
    {
      std::lock_guard lock(mutex);
      if (tag) {
        std::abort();  // a second detection in one scan
      }
      tag = tags.front();
    }
    session.connectToTag(tags.front(), [this](const std::optional<ReaderError>& e) {
      connected.set(!e.has_value());
    });
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Bytes frame{0x60, static_cast<std::uint8_t>(i), 0x00, 0x00, 0x00};
      tags.front()->sendMiFareCommand(
          PlatformData::dataWithBytes(frame.data(), frame.size()),
          [this, i](const DataRef& answer, const std::optional<ReaderError>& e) {
            sent[i].set((answer ? 1 : 0) + (e ? 2 : 0));
          });
    }
    session.invalidateSession();
  }
  bool waitEnded() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return ends > 0; });
  }
  // After the end: every completion came once, with an answer or an error.
  void check() {
    std::lock_guard lock(mutex);
    if (ends != 1) {
      std::abort();  // the scan's end reported twice
    }
    if (!tag) {
      return;
    }
    std::lock_guard connectedLock(connected.mutex);
    if (connected.calls != 1) {
      std::abort();  // the connection's completion came never or twice
    }
    for (auto& s : sent) {
      std::lock_guard sentLock(s.mutex);
      if (s.calls != 1 || (s.value != 1 && s.value != 2)) {
        std::abort();  // a completion missing or repeated; an answer and an error, or neither
      }
    }
  }
};

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrix;
  using namespace tavrix::fuzz;
  if (size < 1) {
    return 0;
  }
  const std::uint8_t options = data[0];
  auto script = std::make_shared<Script>(data + 1, size - 1);
  Bytes atr = storageAtr();
  if ((options & 0x0C) == 0x04) {
    atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
  } else if ((options & 0x0C) == 0x08) {
    atr = script->bytes(script->byte() % 34);
  }
  static const auto stage = std::make_shared<Stage>();
  {
    std::lock_guard lock(stage->mutex);
    stage->script = script;
    stage->atr = atr;
  }
  // A reader's thread costs more than the rest of an input, so one reader of each exchange kind
  // serves input after input; with the top bit of the options set, a reader of its own serves
  // the input and is destroyed at its end.
  const int kind = (options & 0x7F) % 3;
  auto make = [&] {
    pcsc::PcscOptions o;
    o.exchange = static_cast<pcsc::ExchangeKind>(kind);
    o.scanTimeLimit = 5s;
    o.statusWait = 1ms;
    o.api = scriptedApi(stage);
    return std::make_unique<pcsc::PcscReader>(std::move(o));
  };
  static std::unique_ptr<pcsc::PcscReader> kept[3];
  std::unique_ptr<pcsc::PcscReader> own;
  if ((options & 0x80) != 0) {
    own = make();
  } else if (!kept[kind]) {
    kept[kind] = make();
  }
  pcsc::PcscReader& reader = own ? *own : *kept[kind];
  {
    auto delegate = std::make_shared<Delegate>();
    const SessionCreation created = reader.createSession(PollingOption::ISO14443, delegate);
    if (created.session) {
      created.session->beginSession();
      // A scan without a card ends by itself once the script has run out.
      if (!delegate->waitEnded()) {
        std::abort();  // the scan never ended
      }
      delegate->check();
    }
  }
  own.reset();
  std::lock_guard lock(stage->mutex);
  stage->script.reset();
  return 0;
}
