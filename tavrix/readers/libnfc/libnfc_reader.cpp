#include "tavrix/readers/libnfc/libnfc_reader.h"

#include "tavrix/readers/libnfc/libnfc_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tavrix/readers/common/threaded_reader.h"

namespace tavrix::nfc {

namespace detail {
// Real libnfc, in libnfc_driver.cpp.
std::vector<std::string> listLibnfcDevices(std::size_t max);
std::string libnfcVersionText();
}  // namespace detail

namespace {

namespace lerr = libnfc_error;

// libnfc keeps a connection string in a buffer of this size, its terminator included.
constexpr std::size_t kConnstringBuffer = 1024;

// The errors the shared reader thread reports carry this reader's codes.
static_assert(readers::errc::same(errc::TIME_LIMIT, errc::SCAN_ENDED, errc::NOT_CONNECTED,
                                  errc::SUPERSEDED, errc::READER_CLOSED, errc::EMPTY_COMMAND));

constexpr const char* kWhatToCheck =
    "Check that the reader is plugged in and listed by `nfc-list`, that the connection string "
    "names it (for example pn532_uart:/dev/ttyUSB0 or acr122_usb), that you may read and write "
    "the device (serial readers: membership of the `dialout` group; USB readers: a udev rule or "
    "root), and that no other program holds it (an ACR122 is claimed by a running pcscd: stop "
    "pcscd.socket and pcscd).";

std::string describeConnstring(const std::string& connstring) {
  return connstring.empty() ? "libnfc's default device" : "\"" + connstring + "\"";
}

// libnfc says nothing about why nfc_open failed, so look at the one thing we can check
// ourselves: the device file of a serial reader.
std::string serialDiagnosis(const std::string& connstring) {
  const auto colon = connstring.find(':');
  if (colon == std::string::npos) {
    return {};
  }
  std::string path = connstring.substr(colon + 1);
  path = path.substr(0, path.find(':'));
  if (path.empty() || path.front() != '/') {
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return " " + path + " does not exist.";
  }
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    return " You may not read and write " + path + " (add yourself to its group, usually " +
           "`dialout`, and log in again).";
  }
  return {};
}

// Errors after which the device is gone rather than the tag.
bool deviceIsLost(int code) {
  return code == lerr::IO_ERROR || code == lerr::NO_SUCH_DEVICE || code == lerr::ABORTED;
}

// Errors of a chip that stopped answering the host, reset itself or lost track of its own state.
// The device is still there, but its handle may never work again (a chip that reset waits for a
// wake-up that only opening sends): the next scan opens it afresh.
bool chipIsSuspect(int code) {
  return code == lerr::TIMED_OUT || code == lerr::CHIP || code == lerr::SOFTWARE;
}

ReaderError libnfcError(const NfcDevice* dev, int code, const std::string& what) {
  std::string text = what;
  if (dev != nullptr) {
    text += ": ";
    text += dev->lastError();
  }
  return ReaderError{code, text};
}

}  // namespace

// Everything below the public objects: the device and the scan's polls. Fields marked "worker"
// are touched only on the reader's thread; the others only under `mutex`.
struct detail::ReaderCore final : readers::ThreadedReader {
  explicit ReaderCore(LibnfcOptions o)
      : ThreadedReader({"NFC reader", o.scanTimeLimit, o.showAlert, o.showError}),
        options(std::move(o)),
        driver(options.driver ? options.driver : libnfcDriver()) {}

  const LibnfcOptions options;
  const std::shared_ptr<NfcDriver> driver;

  std::string openName;        // for deviceName(), under mutex
  std::string openConnstring;  // for deviceConnstring(), under mutex

  // worker
  std::unique_ptr<NfcDevice> dev;
  bool suspect = false;  // the device answered with a chip error or not at all since it opened
  bool polling = false;
  Clock::time_point nextPoll;

  void poll();
  std::string openDevice();
  void closeDevice();
  // What every failed libnfc call does: a lost device closes now, a suspect one at the next scan.
  void failed(int code);
  int startPolling();
  void readerLost(const ReaderError& error);

  std::string prepare() override { return openDevice(); }
  std::optional<ReaderError> startScan() override;
  void scanStarted(Clock::time_point now) override {
    polling = true;
    nextPoll = now;
  }
  void scanEnded() override;
  Clock::time_point wakeAt() const override {
    return active && polling ? std::min(deadline, nextPoll) : ThreadedReader::wakeAt();
  }
  void look() override {
    if (polling && Clock::now() >= nextPoll) {
      poll();
      nextPoll = Clock::now() + options.pollInterval;
    }
  }
  void exchange(const PlatformData& command,
                const DetectedTag::SendCompletion& completion) override;
  void closing() override { closeDevice(); }
};

namespace {

class Tag final : public readers::ScanTag<LibnfcTag> {
 public:
  Tag(std::shared_ptr<readers::ThreadedReader> reader, std::weak_ptr<readers::ScanSession> session,
      Bytes uid, Bytes atqa, std::uint8_t sak)
      : ScanTag(std::move(reader), std::move(session)),
        uid_(std::move(uid)),
        atqa_(std::move(atqa)),
        sak_(sak) {}

  const Bytes& uid() const override { return uid_; }
  const Bytes& atqa() const override { return atqa_; }
  std::uint8_t sak() const override { return sak_; }

  bool conformsToNFCTag() const override { return true; }
  // Every ISO14443-A target takes raw NFC-A frames, and a scan reports nothing else.
  bool conformsToMiFareTag() const override { return true; }

 private:
  const Bytes uid_;
  const Bytes atqa_;
  const std::uint8_t sak_;
};

}  // namespace

void detail::ReaderCore::exchange(const PlatformData& command,
                                  const DetectedTag::SendCompletion& completion) {
  // A PN53x frame holds at most 264 bytes of data; the reader's own errors report anything
  // that does not fit.
  std::array<std::uint8_t, 264> rx{};
  const int n = dev->transceive(command.bytes(), command.length(), rx.data(), rx.size(),
                                static_cast<int>(options.exchangeTimeout.count()));
  if (n < 0) {
    const ReaderError error = libnfcError(dev.get(), n, "exchange failed");
    completion(nullptr, error);
    failed(n);
    if (deviceIsLost(n)) {
      readerLost(error);
    }
    return;
  }
  if (static_cast<std::size_t>(n) > rx.size()) {
    completion(nullptr, ReaderError{lerr::ANSWER_OVERFLOW,
                                    "exchange failed: the reader claimed a longer answer than "
                                    "it can hold"});
    failed(lerr::SOFTWARE);
    return;
  }
  completion(PlatformData::dataWithBytes(rx.data(), static_cast<std::size_t>(n)), std::nullopt);
}

void detail::ReaderCore::poll() {
  NfcTargetA a{};
  const int found = dev->selectPassiveTargetA(a);
  if (found < 0) {
    // A slow or confused chip is asked again at the next poll; a vanished one ends the scan.
    const ReaderError error = libnfcError(dev.get(), found, "the reader was lost while polling");
    failed(found);
    if (deviceIsLost(found)) {
      readerLost(error);
    }
    return;
  }
  if (found == 0) {
    return;
  }
  const std::size_t uidLength = std::min(a.uidLength, a.uid.size());
  auto tag = std::make_shared<Tag>(shared_from_this(), active,
                                   Bytes(a.uid.begin(), a.uid.begin() + uidLength),
                                   Bytes(a.atqa.begin(), a.atqa.end()), a.sak);
  polling = false;
  detected(tag);
}

std::string detail::ReaderCore::openDevice() {
  if (dev != nullptr) {
    return {};
  }
  const std::string& cs = options.connstring;
  const std::string name = describeConnstring(cs);
  if (cs.size() >= kConnstringBuffer) {
    return "Cannot open the NFC reader: the connection string is too long.";
  }
  dev = driver->open(cs);
  if (dev == nullptr) {
    return "Cannot open the NFC reader " + name + ": libnfc's nfc_open " +
           (cs.empty() ? std::string("found no reader.") : std::string("failed.")) +
           serialDiagnosis(cs) + " " + kWhatToCheck;
  }
  suspect = false;
  std::string devName = dev->name();
  std::string devConnstring = dev->connstring();
  std::lock_guard lock(mutex);
  openName = std::move(devName);
  openConnstring = std::move(devConnstring);
  return {};
}

void detail::ReaderCore::closeDevice() {
  if (dev == nullptr) {
    return;
  }
  dev.reset();
  suspect = false;
  std::lock_guard lock(mutex);
  openName.clear();
  openConnstring.clear();
}

void detail::ReaderCore::failed(int code) {
  if (chipIsSuspect(code)) {
    suspect = true;
  }
  if (deviceIsLost(code)) {
    closeDevice();
  }
}

// Finite retries keep each poll short, so that invalidation is prompt; no automatic RATS and
// no easy framing, so that nothing but the engine's own frames reach the tag.
int detail::ReaderCore::startPolling() {
  int r = dev->initiatorInit();
  if (r >= 0) {
    r = dev->setProperty(NfcProperty::INFINITE_SELECT, false);
  }
  if (r >= 0) {
    r = dev->setProperty(NfcProperty::AUTO_ISO14443_4, false);
  }
  if (r >= 0) {
    r = dev->setProperty(NfcProperty::EASY_FRAMING, false);
  }
  return r;
}

void detail::ReaderCore::readerLost(const ReaderError& error) {
  closeDevice();
  if (active) {
    end(active, error);
  }
}

std::optional<ReaderError> detail::ReaderCore::startScan() {
  // A chip that stopped answering or reset during an earlier scan gets a fresh handle.
  if (suspect) {
    closeDevice();
  }
  // The device may have been lost since the scan was created.
  if (std::string failure = openDevice(); !failure.empty()) {
    return ReaderError{lerr::NO_SUCH_DEVICE, std::move(failure)};
  }
  int r = startPolling();
  if (r < 0 && !deviceIsLost(r)) {
    // The chip may have reset while the reader was idle: open it afresh and try once more.
    closeDevice();
    if (std::string failure = openDevice(); !failure.empty()) {
      return ReaderError{lerr::NO_SUCH_DEVICE, std::move(failure)};
    }
    r = startPolling();
  }
  if (r < 0) {
    ReaderError error = libnfcError(dev.get(), r, "the reader could not start polling");
    failed(r);
    return error;
  }
  return std::nullopt;
}

void detail::ReaderCore::scanEnded() {
  polling = false;
  // The tag loses its power with the field: nothing it was doing outlives the scan.
  if (dev != nullptr) {
    if (const int r = dev->setProperty(NfcProperty::ACTIVATE_FIELD, false); r < 0) {
      failed(r);
    }
  }
}

LibnfcReader::LibnfcReader(LibnfcOptions options)
    : options_(options), impl_(std::make_shared<detail::ReaderCore>(std::move(options))) {
  impl_->start();
}

LibnfcReader::~LibnfcReader() {
  impl_->shutdown();
}

SessionCreation LibnfcReader::createSession(PollingOption option,
                                            std::shared_ptr<TagReaderSessionDelegate> delegate) {
  return impl_->createSession(option, std::move(delegate));
}

std::string LibnfcReader::open() {
  return impl_->callOnWorker([impl = impl_.get()] { return impl->openDevice(); },
                             "The NFC reader is closed.");
}

std::string LibnfcReader::deviceName() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openName;
}

std::string LibnfcReader::deviceConnstring() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openConnstring;
}

std::vector<std::string> LibnfcReader::listDevices(std::size_t max) {
  return detail::listLibnfcDevices(max);
}

std::string LibnfcReader::libnfcVersion() {
  return detail::libnfcVersionText();
}

}  // namespace tavrix::nfc
