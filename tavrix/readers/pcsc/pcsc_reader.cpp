/*
 * Runs a PC/SC contactless reader on the shared reader thread. The worker reaches the service and
 * picks the first reader whose name holds the configured text. While a scan looks for a card, the
 * worker blocks in a bounded status-change wait on that reader and on the plug-and-play pseudo
 * reader, and a present card with an ATR becomes a Tag. Connecting opens a shared handle and picks
 * the transparent exchange or the direct transmit; each frame is then wrapped, transmitted and
 * unwrapped with the frame helpers. Work queued from other threads breaks the wait through
 * interrupt, and a failure that means the service is gone releases the context so the next reach
 * makes a new one.
 */
#include "tavrix/readers/pcsc/pcsc_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "tavrix/readers/common/threaded_reader.h"
#include "tavrix/readers/pcsc/pcsc_api.h"

namespace tavrix::pcsc {
namespace {

// The errors the shared reader thread reports carry this reader's codes.
static_assert(readers::errc::same(errc::TIME_LIMIT, errc::SCAN_ENDED, errc::NOT_CONNECTED,
                                  errc::SUPERSEDED, errc::READER_CLOSED, errc::EMPTY_COMMAND));

// How soon a cancel the service did not act on is sent again.
constexpr std::chrono::milliseconds kCancelAgain{1};
// The pseudo reader through which pcsc-lite reports readers being added or removed; a change on it
// makes waitForCard list the readers again.
constexpr const char* kPnpName = "\\\\?PnP?\\Notification";
// 253 frame bytes plus the chip's D4 42 make an Lc of 255, the most one byte holds.
constexpr std::size_t kLongestDirectFrame = 253;       // Lc holds the chip's two bytes too
// A frame over 127 bytes takes 81 and a length byte, so 245 gives an Lc of 7 + 3 + 245 = 255.
constexpr std::size_t kLongestTransparentFrame = 245;  // Lc holds the timer and the object head

constexpr const char* kCheckService =
    "Check that pcscd is running (systemctl start pcscd.socket, or pcscd --foreground) and that "
    "`pcsc_scan` lists your reader.";
constexpr const char* kCheckReader =
    "Check that the reader is plugged in and listed by `pcsc_scan`, and that the name given is a "
    "part of its name (an ACR122U claimed by libnfc or by the kernel's pn533 module is not seen "
    "by pcscd: unload pn533_usb and stop programs using libnfc).";

// The mask keeps the value to 32 bits, so it prints as at most eight digits and fits the buffer.
std::string hexCode(LONG rv) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%08lX", static_cast<unsigned long>(rv) & 0xFFFFFFFFUL);
  return buf.data();
}

// The service's codes as this kit says them.
std::string describe(LONG rv) {
  // Any code not listed falls to the default, which shows the code in hex.
  switch (rv) {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
      return "pcscd, the PC/SC service, is not running";
    case SCARD_E_NO_READERS_AVAILABLE:
      return "the PC/SC service lists no reader";
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
      return "the reader is gone";
    case SCARD_E_NO_SMARTCARD:
      return "no card is in the reader";
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NOT_TRANSACTED:
    case SCARD_W_RESET_CARD:
    case SCARD_W_UNPOWERED_CARD:
      return "the card left the reader";
    case SCARD_W_UNRESPONSIVE_CARD:
      return "the card does not respond";
    case SCARD_E_SHARING_VIOLATION:
      return "another program holds the reader exclusively";
    case SCARD_E_TIMEOUT:
      return "the reader did not answer in time";
    default:
      return "the PC/SC service failed (code " + hexCode(rv) + ")";
  }
}

// After these codes the context cannot be used; callers release it so that the next reach
// establishes a fresh one.
bool serviceGone(LONG rv) {
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED ||
         rv == SCARD_E_INVALID_HANDLE || rv == SCARD_F_COMM_ERROR;
}

bool readerGone(LONG rv) {
  return rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_READER_UNAVAILABLE;
}

// Used for case-insensitive name matching; the cast to unsigned char keeps std::tolower away from
// negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The error's code is the service's own code; the text says what was being done, then the
// description.
ReaderError serviceError(LONG rv, const std::string& what) {
  return ReaderError{static_cast<std::int32_t>(rv), what + ": " + describe(rv)};
}

}  // namespace

// Everything below the public objects: the service, the chosen reader and its card. Fields marked
// "worker" are touched only on the reader's thread; the others only under `mutex`.
struct detail::ReaderCore final : readers::ThreadedReader {
  // The system table is used unless the options hand one in.
  explicit ReaderCore(PcscOptions o)
      : ThreadedReader({"PC/SC reader", o.scanTimeLimit, o.showAlert, o.showError}),
        options(std::move(o)),
        api(options.api ? options.api : PcscApi::system()) {}

  const PcscOptions options;
  const std::shared_ptr<const PcscApi> api;

  // Read by interrupt under the mutex; waitEnds bounds how long interrupt keeps re-sending its
  // cancel.
  bool waiting = false;  // the worker is in getStatusChange on `ctx`, until `waitEnds`
  Clock::time_point waitEnds;
  std::condition_variable waitEnded;
  // A copy of `reader` kept under the mutex, so readerName can read it from any thread.
  std::string foundName;  // for readerName()

  // worker
  SCARDCONTEXT ctx = 0;
  // ctx itself is written under the mutex as well, because interrupt passes it to cancel from
  // another thread.
  bool haveContext = false;
  std::string reader;     // the chosen reader's full name
  bool scanning = false;  // the active scan looks for a card
  // The last event states, fed back as the current states so each wait returns only on a change;
  // UNAWARE makes the first wait report the state at once.
  DWORD readerState = SCARD_STATE_UNAWARE;
  DWORD pnpState = SCARD_STATE_UNAWARE;
  SCARDHANDLE card = 0;
  bool haveCard = false;
  // Set by connectTag from what the service chose; kind is resolved again on every connect.
  DWORD protocol = SCARD_PROTOCOL_T1;
  ExchangeKind kind = ExchangeKind::TRANSPARENT;
  bool transparentOpen = false;

  void waitForCard();
  std::string reach(bool retry);
  std::vector<std::string> listNames();
  void releaseContext();
  void closeCard();
  bool transmit(const Bytes& command, std::array<BYTE, 512>& rx, DWORD& length, ReaderError& error);

  std::string prepare() override { return reach(true); }
  std::optional<ReaderError> startScan() override;
  // Resetting the reader's state makes the first wait of a scan report a card that is already on
  // the reader, not wait for a change.
  void scanStarted(Clock::time_point /*now*/) override {
    scanning = true;
    readerState = SCARD_STATE_UNAWARE;
  }
  // The card is powered down at the end of every scan.
  void scanEnded() override {
    scanning = false;
    closeCard();
  }
  // While an active scan looks for a card this returns the earliest time, so the pace comes from
  // the bounded status wait in look.
  Clock::time_point wakeAt() const override {
    return active && scanning ? Clock::time_point::min() : ThreadedReader::wakeAt();
  }
  void look() override {
    if (scanning) {
      waitForCard();
    }
  }
  void interrupt(std::unique_lock<std::mutex>& lock) override;
  std::optional<ReaderError> connectTag(readers::ScanSession& s) override;
  bool tagConnected() const override { return haveCard; }
  void exchange(const PlatformData& command,
                const DetectedTag::SendCompletion& completion) override;
  void closing() override { releaseContext(); }
};

namespace {

// Holds the ATR and reader name seen at detection; it claims MIFARE conformance only for an ATR of
// an NFC-A storage tag.
class Tag final : public readers::ScanTag<PcscTag> {
 public:
  Tag(std::shared_ptr<readers::ThreadedReader> core, std::weak_ptr<readers::ScanSession> session,
      Bytes atr, std::string reader)
      : ScanTag(std::move(core), std::move(session)),
        atr_(std::move(atr)),
        reader_(std::move(reader)),
        nfcA_(isNfcAStorageAtr(atr_)) {}

  const Bytes& atr() const override { return atr_; }
  const std::string& readerName() const override { return reader_; }
  bool conformsToNFCTag() const override { return true; }
  bool conformsToMiFareTag() const override { return nfcA_; }

 private:
  const Bytes atr_;
  const std::string reader_;
  const bool nfcA_;
};

}  // namespace

void detail::ReaderCore::waitForCard() {
  // With statusWait at 500 ms and 120 ms left before the deadline, the wait is 120 ms; a deadline
  // already past gives a negative value, clamped to 0 below.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const auto wait = std::min(left, options.statusWait);
  std::array<SCARD_READERSTATE, 2> states{};
  states[0].szReader = reader.c_str();
  states[0].dwCurrentState = readerState;
  states[1].szReader = kPnpName;
  states[1].dwCurrentState = pnpState;
  {
    // Work queued from now on cancels the wait.
    std::lock_guard lock(mutex);
    // Checking for work and setting `waiting` under one lock means that work queued before this
    // point skips the wait, and work queued after it sees `waiting` and cancels.
    if (workQueued()) {
      return;
    }
    waiting = true;
    waitEnds = Clock::now() + wait;
  }
  const LONG rv =
      api->getStatusChange(ctx, static_cast<DWORD>(std::max<std::int64_t>(wait.count(), 0)),
                           states.data(), static_cast<DWORD>(states.size()));
  {
    std::lock_guard lock(mutex);
    waiting = false;
  }
  // Wakes interrupt, which is waiting for `waiting` to clear.
  waitEnded.notify_all();
  // A timeout or a cancel is no failure; the worker returns to run queued work or to look again.
  if (rv == SCARD_E_TIMEOUT || rv == SCARD_E_CANCELLED) {
    return;
  }
  const std::string where = "the reader \"" + reader + "\"";
  // Any other failure ends the active scan, and a lost service also drops the context. An unknown
  // or unavailable reader is treated below as an unplug.
  if (rv != SCARD_S_SUCCESS && !readerGone(rv)) {
    const ReaderError error = serviceError(rv, where + " cannot be watched");
    if (serviceGone(rv)) {
      releaseContext();
    }
    end(active, error);
    return;
  }
  // Stored without the CHANGED bit, so that the next wait compares against the state itself.
  readerState = states[0].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  // UNKNOWN or IGNORE means the service no longer knows the reader.
  bool gone =
      readerGone(rv) || (states[0].dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) != 0;
  // On a plug-and-play change the readers are listed again; only the absence of the chosen reader
  // counts as an unplug.
  if ((states[1].dwEventState & SCARD_STATE_CHANGED) != 0) {
    pnpState = states[1].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    const auto names = listNames();
    gone = gone || std::find(names.begin(), names.end(), reader) == names.end();
  }
  if (gone) {
    end(active, ReaderError{static_cast<std::int32_t>(SCARD_E_UNKNOWN_READER),
                            where + " was unplugged. " + kCheckReader});
    return;
  }
  const DWORD st = states[0].dwEventState;
  // No card, a mute card or an empty ATR: nothing is reported and look waits again.
  if ((st & SCARD_STATE_PRESENT) == 0 || (st & SCARD_STATE_MUTE) != 0 || states[0].cbAtr == 0) {
    return;
  }
  // cbAtr is clamped so the copy never reads past rgbAtr.
  const std::size_t atrLength = std::min<std::size_t>(states[0].cbAtr, sizeof states[0].rgbAtr);
  auto tag = std::make_shared<Tag>(shared_from_this(), active,
                                   Bytes(states[0].rgbAtr, states[0].rgbAtr + atrLength), reader);
  // Cleared before reporting, so this scan waits no more and reports only this one tag.
  scanning = false;
  detected(tag);
}

// The service cancels only a wait that already blocks: one cancelled between its start and that
// point would last its whole time. So the cancel is repeated until the wait has returned (no new
// one starts while work is queued), or until it would have ended by itself.
void detail::ReaderCore::interrupt(std::unique_lock<std::mutex>& lock) {
  // wait_for releases the lock while it waits; each round sends a cancel and waits up to
  // kCancelAgain. The loop stops once the wait has returned or once waitEnds has passed, when the
  // wait ends by itself.
  while (waiting) {
    api->cancel(ctx);
    if (waitEnded.wait_for(lock, kCancelAgain, [this] { return !waiting; }) ||
        Clock::now() >= waitEnds) {
      return;
    }
  }
}

// Asks for the size first, then for the names. A zero is appended after the returned length, so
// the loop stops even if the last terminator is missing; it also stops at the first empty name.
std::vector<std::string> detail::ReaderCore::listNames() {
  std::vector<std::string> names;
  DWORD length = 0;
  if (api->listReaders(ctx, nullptr, &length) != SCARD_S_SUCCESS || length == 0) {
    return names;
  }
  std::vector<char> buf(length);
  if (api->listReaders(ctx, buf.data(), &length) != SCARD_S_SUCCESS) {
    return names;
  }
  buf.resize(std::min<std::size_t>(length, buf.size()));
  buf.push_back('\0');
  for (std::size_t i = 0; i < buf.size() && buf[i] != '\0';) {
    std::string name(&buf[i]);
    i += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

// Reaches the service and chooses the reader; empty on success, else the message for the host.
std::string detail::ReaderCore::reach(bool retry) {
  if (!haveContext) {
    SCARDCONTEXT c = 0;
    const LONG rv = api->establishContext(SCARD_SCOPE_SYSTEM, &c);
    if (rv != SCARD_S_SUCCESS) {
      return "Cannot reach the PC/SC service: " + describe(rv) + ". " + kCheckService;
    }
    std::lock_guard lock(mutex);
    ctx = c;
    haveContext = true;
  }
  DWORD length = 0;
  const LONG rv = api->listReaders(ctx, nullptr, &length);
  // A lost service gets one retry with a fresh context; retry false stops the recursion after the
  // second attempt.
  if (serviceGone(rv)) {
    // The service went away since the context was made (it may be back, started on demand).
    releaseContext();
    return retry ? reach(false)
                 : "Cannot reach the PC/SC service: " + describe(rv) + ". " + kCheckService;
  }
  std::vector<std::string> names;
  // Any other failure, such as no readers, leaves the list empty and ends in the "no reader"
  // message.
  if (rv == SCARD_S_SUCCESS) {
    names = listNames();
  }
  // An empty name to match is found in every name, so the first listed reader is chosen.
  const std::string wanted = lower(options.reader);
  const auto match = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
    return lower(n).find(wanted) != std::string::npos;
  });
  if (match == names.end()) {
    std::string text = options.reader.empty()
                           ? std::string("No PC/SC reader found")
                           : "No PC/SC reader matches \"" + options.reader + "\"";
    if (names.empty()) {
      text += " (the service lists no reader). ";
    } else {
      text += " (readers:";
      for (const auto& n : names) {
        text += " \"" + n + "\"";
      }
      text += "). ";
    }
    return text + kCheckReader;
  }
  reader = *match;
  std::lock_guard lock(mutex);
  foundName = reader;
  return {};
}

// The card is closed first because its handle belongs to the context. ctx is taken under the lock,
// and the release call is made outside it.
void detail::ReaderCore::releaseContext() {
  closeCard();
  if (!haveContext) {
    return;
  }
  SCARDCONTEXT c = 0;
  {
    std::lock_guard lock(mutex);
    c = ctx;
    haveContext = false;
  }
  api->releaseContext(c);
}

void detail::ReaderCore::closeCard() {
  if (!haveCard) {
    return;
  }
  // The session is ended with the transparent exchange's end-session command, and its answer is
  // ignored.
  if (transparentOpen) {
    // End the transparent session; the card may already be gone.
    const Bytes endSession{0xFF, 0xC2, 0x00, 0x00, 0x02, 0x82, 0x00};
    std::array<BYTE, 512> rx{};
    DWORD length = 0;
    ReaderError ignored;
    transmit(endSession, rx, length, ignored);
    transparentOpen = false;
  }
  // Power the card down: nothing the tag was doing outlives the scan.
  if (haveCard) {
    api->disconnect(card, SCARD_UNPOWER_CARD);
    haveCard = false;
  }
}

// One command to the connected card. A card that left is disconnected at once.
bool detail::ReaderCore::transmit(const Bytes& command, std::array<BYTE, 512>& rx, DWORD& length,
                                  ReaderError& error) {
  // Set to the buffer's room before every call; the service replaces it with the answer's size.
  length = static_cast<DWORD>(rx.size());
  const LONG rv = api->transmit(card, protocol, command.data(), static_cast<DWORD>(command.size()),
                                rx.data(), &length);
  if (rv == SCARD_S_SUCCESS && length >= 2 && length <= rx.size()) {
    return true;
  }
  if (rv == SCARD_S_SUCCESS) {
    // Too short to hold a status word: the card left while the reader was answering.
    error = ReaderError{static_cast<std::int32_t>(SCARD_E_NOT_TRANSACTED),
                        "the card left the reader \"" + reader + "\""};
  } else {
    error = serviceError(rv, "the exchange through \"" + reader + "\" failed");
  }
  // Whatever went wrong, this card is done with: the next exchange fails at once.
  api->disconnect(card, SCARD_LEAVE_CARD);
  haveCard = false;
  transparentOpen = false;
  if (serviceGone(rv)) {
    releaseContext();
  }
  return false;
}

std::optional<ReaderError> detail::ReaderCore::startScan() {
  if (std::string failure = reach(true); !failure.empty()) {
    // Any failure to reach the service or a reader is reported with the unknown-reader code,
    // carrying reach's message.
    return ReaderError{static_cast<std::int32_t>(SCARD_E_UNKNOWN_READER), std::move(failure)};
  }
  return std::nullopt;
}

std::optional<ReaderError> detail::ReaderCore::connectTag(readers::ScanSession& s) {
  // An already connected card is reused; otherwise any earlier handle is closed before a new one
  // is opened.
  if (s.state_ == readers::ScanSession::State::CONNECTED && haveCard) {
    return std::nullopt;
  }
  closeCard();
  SCARDHANDLE h = 0;
  DWORD chosenProtocol = 0;
  const LONG rv = api->connect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &chosenProtocol);
  if (rv != SCARD_S_SUCCESS) {
    return serviceError(rv, "cannot connect to the card in \"" + reader + "\"");
  }
  card = h;
  haveCard = true;
  protocol = chosenProtocol;
  kind = options.exchange;
  // With AUTO, a reader whose name holds "acr122" in any case, such as "ACS ACR122U PICC Interface
  // 00 00", gets the direct transmit; any other reader tries the transparent exchange.
  if (kind == ExchangeKind::AUTO) {
    kind = lower(reader).find("acr122") != std::string::npos ? ExchangeKind::DIRECT_TRANSMIT
                                                             : ExchangeKind::TRANSPARENT;
  }
  if (kind == ExchangeKind::TRANSPARENT) {
    const Bytes startSession{0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00};
    std::array<BYTE, 512> rx{};
    DWORD length = 0;
    ReaderError error;
    if (!transmit(startSession, rx, length, error)) {
      return error;
    }
    // A reader without the transparent exchange refuses the command; unless the kind was
    // chosen, it is taken for a reader with the direct transmit.
    const bool opened = parseTransparentSessionAnswer(rx.data(), length, error);
    // A refused session under AUTO falls back to the direct transmit on the same handle; any other
    // failure closes the card.
    if (!opened && options.exchange == ExchangeKind::AUTO && error.code == errc::READER_REFUSED) {
      kind = ExchangeKind::DIRECT_TRANSMIT;
    } else if (!opened) {
      closeCard();
      return ReaderError{error.code,
                         "the reader \"" + reader + "\" could not open a transparent session (" +
                             error.message + "); if it is an ACR122U, choose the direct transmit"};
    }
    transparentOpen = opened;
  }
  return std::nullopt;
}

// The exchange of one frame: the command that carries it, through the service, and its answer.
void detail::ReaderCore::exchange(const PlatformData& command,
                                  const DetectedTag::SendCompletion& completion) {
  const Bytes frame(command.bytes(), command.bytes() + command.length());
  const bool direct = kind == ExchangeKind::DIRECT_TRANSMIT;
  // Longer frames would overflow the one-byte Lc of the wrapping command.
  if (frame.size() > (direct ? kLongestDirectFrame : kLongestTransparentFrame)) {
    completion(nullptr, ReaderError{errc::TOO_LONG, "the frame is too long for the reader"});
    return;
  }
  const Bytes apdu =
      direct ? directTransmitCommand(frame) : transparentCommand(frame, options.exchangeTimeout);
  std::array<BYTE, 512> rx{};
  DWORD length = 0;
  ReaderError error;
  if (!transmit(apdu, rx, length, error)) {
    completion(nullptr, error);
    return;
  }
  // transmit guarantees at least two bytes. SW1 61 means SW2 answer bytes wait in the reader, so
  // GET RESPONSE asks for exactly that many.
  if (direct && rx[length - 2] == 0x61) {
    // The answer waits in the reader: fetch it with GET RESPONSE.
    const Bytes getResponse{0xFF, 0xC0, 0x00, 0x00, rx[length - 1]};
    if (!transmit(getResponse, rx, length, error)) {
      completion(nullptr, error);
      return;
    }
  }
  Bytes answer;
  const bool ok = direct ? parseDirectTransmitAnswer(rx.data(), length, answer, error)
                         : parseTransparentAnswer(rx.data(), length, answer, error);
  if (!ok) {
    completion(nullptr, error);
    return;
  }
  completion(PlatformData::dataWithBytes(answer.data(), answer.size()), std::nullopt);
}

// A copy of the options is kept for options(), and the worker starts in the constructor.
PcscReader::PcscReader(PcscOptions options)
    : options_(options), impl_(std::make_shared<detail::ReaderCore>(std::move(options))) {
  impl_->start();
}

PcscReader::~PcscReader() {
  impl_->shutdown();
}

SessionCreation PcscReader::createSession(PollingOption option,
                                          std::shared_ptr<TagReaderSessionDelegate> delegate) {
  return impl_->createSession(option, std::move(delegate));
}

// reach runs on the worker thread; a closed reader gives the given message instead.
std::string PcscReader::open() {
  return impl_->callOnWorker([impl = impl_.get()] { return impl->reach(true); },
                             "The PC/SC reader is closed.");
}

std::string PcscReader::readerName() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->foundName;
}

// Uses a context of its own, released before returning; any failure gives an empty or partial
// list.
std::vector<std::string> PcscReader::listReaders(std::shared_ptr<const PcscApi> api) {
  if (!api) {
    api = PcscApi::system();
  }
  std::vector<std::string> names;
  SCARDCONTEXT ctx = 0;
  if (api->establishContext(SCARD_SCOPE_SYSTEM, &ctx) != SCARD_S_SUCCESS) {
    return names;
  }
  DWORD length = 0;
  if (api->listReaders(ctx, nullptr, &length) == SCARD_S_SUCCESS && length > 0) {
    std::vector<char> buf(length);
    if (api->listReaders(ctx, buf.data(), &length) == SCARD_S_SUCCESS) {
      buf.resize(std::min<std::size_t>(length, buf.size()));
      buf.push_back('\0');
      for (std::size_t i = 0; i < buf.size() && buf[i] != '\0';) {
        names.emplace_back(&buf[i]);
        i += names.back().size() + 1;
      }
    }
  }
  api->releaseContext(ctx);
  return names;
}

}  // namespace tavrix::pcsc
