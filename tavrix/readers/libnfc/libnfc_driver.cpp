/*
 * Implements NfcDriver and NfcDevice over the libnfc C library. A Driver creates one libnfc
 * context on its first successful open and hands it to every Device it opens; each Device holds
 * the context, so nfc_exit runs only after the driver and all its devices are gone. Creating and
 * releasing a context takes a process-wide mutex. listLibnfcDevices uses a context of its own for
 * each call.
 */
#include "tavrix/readers/libnfc/libnfc_driver.h"

#include <nfc/nfc.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrix::nfc {

// Checked at compile time, so a code compared against libnfc_error matches what libnfc returns.
static_assert(libnfc_error::IO_ERROR == NFC_EIO && libnfc_error::INVALID_ARG == NFC_EINVARG &&
              libnfc_error::NOT_SUPPORTED == NFC_EDEVNOTSUPP &&
              libnfc_error::NO_SUCH_DEVICE == NFC_ENOTSUCHDEV &&
              libnfc_error::ANSWER_OVERFLOW == NFC_EOVFLOW &&
              libnfc_error::TIMED_OUT == NFC_ETIMEOUT && libnfc_error::ABORTED == NFC_EOPABORTED &&
              libnfc_error::NOT_IMPLEMENTED == NFC_ENOTIMPL &&
              libnfc_error::TARGET_RELEASED == NFC_ETGRELEASED &&
              libnfc_error::RF_TRANSMISSION == NFC_ERFTRANS &&
              libnfc_error::MIFARE_AUTH == NFC_EMFCAUTHFAIL &&
              libnfc_error::SOFTWARE == NFC_ESOFT && libnfc_error::CHIP == NFC_ECHIP);

namespace {

// libnfc counts its contexts in globals without a lock.
std::mutex& contextMutex() {
  static std::mutex m;
  return m;
}

struct Context {
  Context() {
    const std::lock_guard lock(contextMutex());
    nfc_init(&ctx);
  }
  ~Context() {
    // A context whose nfc_init left ctx null has nothing to release.
    if (ctx != nullptr) {
      const std::lock_guard lock(contextMutex());
      nfc_exit(ctx);
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  nfc_context* ctx = nullptr;
};

nfc_property toLibnfc(NfcProperty p) {
  switch (p) {
    case NfcProperty::ACTIVATE_FIELD:
      return NP_ACTIVATE_FIELD;
    case NfcProperty::INFINITE_SELECT:
      return NP_INFINITE_SELECT;
    case NfcProperty::AUTO_ISO14443_4:
      return NP_AUTO_ISO14443_4;
    case NfcProperty::EASY_FRAMING:
      return NP_EASY_FRAMING;
  }
  // Reached only for a value outside the enumeration.
  return NP_ACTIVATE_FIELD;
}

class Device final : public NfcDevice {
 public:
  Device(std::shared_ptr<Context> context, nfc_device* dev)
      : context_(std::move(context)), dev_(dev) {}
  ~Device() override { nfc_close(dev_); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string name() const override { return nfc_device_get_name(dev_); }
  std::string connstring() const override { return nfc_device_get_connstring(dev_); }
  int initiatorInit() override { return nfc_initiator_init(dev_); }
  int setProperty(NfcProperty property, bool on) override {
    return nfc_device_set_property_bool(dev_, toLibnfc(property), on);
  }
  int selectPassiveTargetA(NfcTargetA& out) override {
    // No initiator data is passed, so any type A target in the field may be selected.
    const nfc_modulation nm{NMT_ISO14443A, NBR_106};
    nfc_target nt{};
    const int found = nfc_initiator_select_passive_target(dev_, nm, nullptr, 0, &nt);
    // out stays untouched unless a target was found; 0 means an empty field and a negative value
    // an error.
    if (found > 0) {
      // libnfc packs its target structures: copy the fields out rather than bind references.
      const nfc_iso14443a_info& a = nt.nti.nai;
      std::copy(a.abtAtqa, a.abtAtqa + 2, out.atqa.begin());
      out.sak = a.btSak;
      out.uidLength = a.szUidLen;
      // The copy is bounded by the smaller buffer, while uidLength keeps the claimed length, which
      // may be larger.
      std::copy(a.abtUid, a.abtUid + std::min(out.uid.size(), sizeof a.abtUid), out.uid.begin());
    }
    return found;
  }
  int transceive(const std::uint8_t* tx, std::size_t txLength, std::uint8_t* rx,
                 std::size_t rxCapacity, int timeoutMs) override {
    return nfc_initiator_transceive_bytes(dev_, tx, txLength, rx, rxCapacity, timeoutMs);
  }
  std::string lastError() const override { return nfc_strerror(dev_); }

 private:
  std::shared_ptr<Context> context_;  // outlives the device
  nfc_device* dev_;
};

class Driver final : public NfcDriver {
 public:
  std::unique_ptr<NfcDevice> open(const std::string& connstring) override {
    // The context is kept only when nfc_init succeeded, so a failed init is tried again at the
    // next open.
    if (!context_) {
      auto context = std::make_shared<Context>();
      if (context->ctx == nullptr) {
        return nullptr;
      }
      context_ = std::move(context);
    }
    // libnfc holds a connection string in a fixed buffer with its terminator; one that would fill
    // it is refused.
    if (connstring.size() >= NFC_BUFSIZE_CONNSTRING) {
      return nullptr;
    }
    // An empty string asks libnfc for its default device.
    nfc_device* dev = nfc_open(context_->ctx, connstring.empty() ? nullptr : connstring.c_str());
    if (dev == nullptr) {
      return nullptr;
    }
    return std::make_unique<Device>(context_, dev);
  }

 private:
  std::shared_ptr<Context> context_;
};

}  // namespace

std::shared_ptr<NfcDriver> libnfcDriver() {
  return std::make_shared<Driver>();
}

namespace detail {

std::vector<std::string> listLibnfcDevices(std::size_t max) {
  std::vector<std::string> out;
  // With no room for a name, no context is created at all.
  if (max == 0) {
    return out;
  }
  const Context context;
  if (context.ctx == nullptr) {
    return out;
  }
  std::vector<nfc_connstring> found(max);
  const std::size_t n = nfc_list_devices(context.ctx, found.data(), found.size());
  // Only the first n slots hold names, and never more than max are kept.
  for (std::size_t i = 0; i < n && i < max; ++i) {
    out.emplace_back(found[i]);
  }
  return out;
}

std::string libnfcVersionText() {
  return nfc_version();
}

}  // namespace detail

}  // namespace tavrix::nfc
