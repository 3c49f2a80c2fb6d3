#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/values/bytes.h"

namespace tavrix::testing {

// What a contactless reader reports for an ISO14443-A storage tag (ATQA 00 44, SAK 00).
inline const Bytes kStorageTagAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                  0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};
// An ISO14443-4 card (no raw frames for it).
inline const Bytes kIso14443_4Atr{0x3B, 0x80, 0x80, 0x01, 0x01};

// A contactless reader and the tag in its field, played towards the virtual reader driver of
// pcscd (vpcd) over a loopback TCP connection: the connection is the tag lying on the reader.
// It answers like one of the two reader kinds: the ACR122U's direct transmit to its PN532
// (InCommunicateThru) or the transparent session of CCID contactless readers, and hands each
// raw frame to an NFCTag (normally a SimulatedLock). A tag that gives an empty answer did not
// answer. Commands of the other kind are refused with 6A 81.
class VirtualCard {
 public:
  enum class Kind { DIRECT_TRANSMIT, TRANSPARENT };

  VirtualCard(std::shared_ptr<NFCTag> tag, Kind kind, std::uint16_t port,
              Bytes atr = kStorageTagAtr);
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Puts the tag on the reader: connects to vpcd (retrying for up to `limitMs`). False when vpcd
  // could not be reached.
  bool insert(int limitMs = 5000);
  // Takes the tag away: the connection closes.
  void remove();
  // The tag leaves right after answering the `n`-th raw frame from now.
  void leaveAfter(std::size_t n);

  std::size_t frames() const { return frames_.load(); }  // raw frames that reached the tag
  // The CPU time the thread serving the tag lying on the reader has used, in seconds (0 without).
  double cpuSeconds() const;
  bool present() const;

 private:
  void serve(int fd);
  Bytes answer(const Bytes& apdu, bool& leave);
  Bytes exchange(const Bytes& frame, bool& leave);

  const std::shared_ptr<NFCTag> tag_;
  const Kind kind_;
  const std::uint16_t port_;
  const Bytes atr_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> leaveAt_{0};  // 0: stays
  bool session_ = false;                 // a transparent session is open (served thread only)
};

}  // namespace tavrix::testing
