#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/values/bytes.h"

namespace tavrix::testing {

// The identity an ISO14443-A target reports when the reader selects it.
struct Iso14443aTarget {
  Bytes uid{0x04, 0x54, 0x41, 0x56, 0x52, 0x49, 0x58};
  Bytes atqa{0x00, 0x44};
  std::uint8_t sak = 0x00;
};

// A PN532 on the far side of a pseudo-terminal it opens itself, for libnfc to talk to through
// "pn532_uart:<path>". It speaks the chip's UART frame protocol (ACK, checksums, wake-up, NACK,
// extended frames), answers the configuration commands libnfc sends, keeps the registers libnfc
// reads back, and hands the raw frames of the selected ISO14443-A target to an NFCTag (normally
// a SimulatedLock). A tag that does not answer (it left, or gave an empty answer, or threw) is
// reported with the chip's time-out status, after the chip's 51 ms wait or at once.
//
// Scripting calls may come from any thread; the chip runs on a thread of its own.
class Pn532Emulator {
 public:
  struct Options {
    // Report an unanswered exchange at once instead of after the chip's RF time-out.
    bool fastTimeout = true;
    // The chip's RF time-out otherwise (RFConfiguration's default, 51.2 ms).
    std::chrono::milliseconds chipTimeout{51};
  };

  Pn532Emulator();
  explicit Pn532Emulator(Options options);
  ~Pn532Emulator();
  Pn532Emulator(const Pn532Emulator&) = delete;
  Pn532Emulator& operator=(const Pn532Emulator&) = delete;

  const std::string& devicePath() const { return path_; }
  std::string connstring() const { return "pn532_uart:" + path_; }

  // The field: a tag in it (selectable, answering), or none.
  void placeTag(std::shared_ptr<NFCTag> tag, Iso14443aTarget target = {});
  // The tag leaves: polls find nothing, exchanges with it go unanswered.
  void removeTag();
  // The tag leaves after `n` more raw exchanges have reached it.
  void leaveAfter(std::size_t n);
  // The reader vanishes: the terminal closes and the chip stops.
  void closeTerminal();
  // The reader vanishes when the next raw exchange comes after `n` more have reached the tag.
  void vanishAfter(std::size_t n);
  void setFastTimeout(bool on);
  // The chip loses its power: it hears nothing and answers nothing, the device file stays.
  void powerOff();
  // The chip is powered again and starts as after a reset: its registers and field forgotten,
  // asleep until the host sends the wake-up sequence (which libnfc sends only when it opens the
  // device), deaf to every frame before it.
  void powerOn();

  // Records.
  std::vector<Bytes> commands() const;  // every command code with its parameters, in order
  std::size_t forwarded() const;        // raw frames that reached the tag
  std::size_t rejectedFrames() const;   // frames dropped for a bad checksum or a wrong TFI
  std::size_t wakeUps() const;          // wake-up sequences (0x55 runs) seen
  bool fieldOn() const;

 private:
  struct Reply {
    bool answer = true;  // false: the chip stays silent (it is still looking)
    Bytes data;          // the answer's command code and data, without the TFI
    std::chrono::milliseconds delay{0};
  };

  void run();
  void consume(Bytes& in);
  void onFrame(const Bytes& data);
  Reply handle(std::uint8_t code, const Bytes& p);
  Reply exchange(const Bytes& frame, std::uint8_t answerCode);
  void writeAll(const Bytes& bytes);
  void sendFrame(const Bytes& body);
  bool sleepFor(std::chrono::milliseconds d);
  void stop();
  void hangUp();

  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // held open: no hang-up between host sessions, no reuse of the number
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::shared_ptr<NFCTag> tag_;
  Iso14443aTarget target_;
  std::optional<std::size_t> leaveAfter_;
  std::optional<std::size_t> vanishAfter_;
  bool fastTimeout_ = true;
  const std::chrono::milliseconds chipTimeout_;
  bool stopped_ = false;
  std::vector<Bytes> commands_;
  std::size_t forwarded_ = 0;
  std::size_t rejected_ = 0;
  std::size_t wakeUps_ = 0;
  bool field_ = false;
  bool powered_ = true;
  bool resetPending_ = false;  // powered again: the chip thread resets itself

  // chip thread
  bool selected_ = false;
  std::uint8_t passiveRetries_ = 0xFF;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> registers_;
  Bytes lastFrame_;
  bool inWakeUp_ = false;
  bool vanished_ = false;
  bool asleep_ = false;
};

}  // namespace tavrix::testing
