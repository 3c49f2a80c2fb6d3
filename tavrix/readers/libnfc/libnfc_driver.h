#pragma once

// The libnfc calls LibnfcReader makes, behind two small interfaces. The default driver is real
// libnfc; a test or a fuzz target hands the reader its own driver (LibnfcOptions::driver) and so
// decides in process what every call gives back: which device opens, what a poll finds (with
// whatever lengths it likes), how many bytes an exchange answers and which error codes come back.
//
// Every call is made on the reader's own thread, one at a time: a scripted driver needs no lock
// of its own unless the test scripts it from another thread meanwhile.
//
// Results follow libnfc's conventions: 0 or more is success, a negative number is one of libnfc's
// error codes (libnfc_error below, the same numbers as libnfc's NFC_E... constants).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrix::nfc {

// libnfc's error codes.
namespace libnfc_error {
inline constexpr int IO_ERROR = -1;       // input/output error: the device is gone
inline constexpr int INVALID_ARG = -2;    // invalid argument
inline constexpr int NOT_SUPPORTED = -3;  // the device does not support the operation
inline constexpr int NO_SUCH_DEVICE = -4;
inline constexpr int ANSWER_OVERFLOW = -5;  // the answer did not fit
inline constexpr int TIMED_OUT = -6;        // the chip did not answer the host in time
inline constexpr int ABORTED = -7;          // the operation was aborted
inline constexpr int NOT_IMPLEMENTED = -8;
inline constexpr int TARGET_RELEASED = -10;
inline constexpr int RF_TRANSMISSION = -20;  // the tag did not answer (or garbled) over the air
inline constexpr int MIFARE_AUTH = -30;
inline constexpr int SOFTWARE = -80;  // libnfc's own fault
inline constexpr int CHIP = -90;      // the chip reported an error
}  // namespace libnfc_error

// What a poll found, as libnfc reports an ISO14443-A target. `uidLength` is the length the chip
// claimed, which may exceed the buffer; the reader keeps at most uid.size() bytes.
struct NfcTargetA {
  std::array<std::uint8_t, 2> atqa{};
  std::uint8_t sak = 0;
  std::size_t uidLength = 0;
  std::array<std::uint8_t, 10> uid{};
};

// The device properties the reader sets.
enum class NfcProperty {
  ACTIVATE_FIELD,   // the RF field on or off
  INFINITE_SELECT,  // a poll retries until it finds a target
  AUTO_ISO14443_4,  // the chip switches ISO14443-4 targets to their protocol by itself
  EASY_FRAMING,     // the chip wraps exchanges in its own framing
};

// One open device. Destroying it closes it.
class NfcDevice {
 public:
  virtual ~NfcDevice() = default;

  // libnfc's name of the device and its connection string.
  virtual std::string name() const = 0;
  virtual std::string connstring() const = 0;
  // nfc_initiator_init: the device becomes an initiator (and switches its field on).
  virtual int initiatorInit() = 0;
  virtual int setProperty(NfcProperty property, bool on) = 0;
  // nfc_initiator_select_passive_target for ISO14443-A at 106 kbps: 1 and `out` filled when a
  // target was selected, 0 for an empty field, or an error.
  virtual int selectPassiveTargetA(NfcTargetA& out) = 0;
  // nfc_initiator_transceive_bytes: sends `tx` and writes the answer into `rx` (room for
  // `rxCapacity` bytes); the number of bytes answered, or an error. The reader does not trust the
  // number: one larger than `rxCapacity` is reported as an overflow.
  virtual int transceive(const std::uint8_t* tx, std::size_t txLength, std::uint8_t* rx,
                         std::size_t rxCapacity, int timeoutMs) = 0;
  // nfc_strerror: text of the device's last error.
  virtual std::string lastError() const = 0;
};

// Opens devices.
class NfcDriver {
 public:
  virtual ~NfcDriver() = default;
  // The device named by `connstring` (empty: the default device), or nullptr when none opens.
  virtual std::unique_ptr<NfcDevice> open(const std::string& connstring) = 0;
};

// Real libnfc: each driver has a libnfc context of its own, freed with the driver (after its
// devices, which keep it alive).
std::shared_ptr<NfcDriver> libnfcDriver();

}  // namespace tavrix::nfc
