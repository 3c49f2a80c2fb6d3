// The emulated PN532's UART framing, checked byte by byte from the host's side of the terminal.
// Frame checksums are computed here independently of the emulator.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pn532/pn532_emulator.h"

namespace tavrix::testing {
namespace {

// The fixed six-byte ACK frame: preamble 00, start code 00 FF, then 00 FF where a normal frame has
// its length and length checksum, then postamble 00.
Bytes ack() {
  return {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
}
// The NACK differs from the ACK only in the two middle bytes, FF 00 instead of 00 FF.
Bytes nack() {
  return {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
}

// A normal information frame around `tfiAndData`.
Bytes frame(const Bytes& tfiAndData) {
  // LEN and LCS sum to zero modulo 256: for the two bytes D4 02, LEN is 02 and LCS is 0x100 - 2 =
  // FE. One LEN byte holds the size only up to 255, which is why longer bodies go through
  // extendedFrame.
  Bytes out{0x00, 0x00, 0xFF, static_cast<std::uint8_t>(tfiAndData.size()),
            static_cast<std::uint8_t>(0x100 - tfiAndData.size())};
  unsigned sum = 0;
  for (std::uint8_t b : tfiAndData) {
    out.push_back(b);
    sum += b;
  }
  // DCS makes TFI, data and DCS sum to zero modulo 256: D4 + 02 = D6, so DCS = 0x100 - D6 = 2A.
  // When the low byte of the sum is already 0, 0x100 narrows to 00.
  out.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  out.push_back(0x00);
  return out;
}

// An extended frame marks itself with FF FF where LEN and LCS would be, then gives a two-byte
// length (high byte first) and its checksum: for two bytes, 00 02 and LCS FE.
Bytes extendedFrame(const Bytes& tfiAndData) {
  const auto n = tfiAndData.size();
  Bytes out{0x00,
            0x00,
            0xFF,
            0xFF,
            0xFF,
            static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.push_back(static_cast<std::uint8_t>(0x100 - ((out[5] + out[6]) & 0xFF)));
  const Bytes normal = frame(tfiAndData);
  // Skips the normal frame's five header bytes (preamble, start code, LEN, LCS) and keeps its TFI,
  // data, DCS and postamble, so both frame kinds share one checksum computation.
  out.insert(out.end(), normal.begin() + 5, normal.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The host's end of the line, raw.
class HostLine {
 public:
  // O_NOCTTY keeps the emulator's terminal from becoming this process's controlling terminal, and
  // cfmakeraw turns off echo and line editing, so every frame byte (such as 0x0A or 0x00) passes
  // through unchanged.
  explicit HostLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~HostLine() { ::close(fd_); }
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  // A short write fails the test, but ASSERT only returns from send itself, so the calling test
  // goes on.
  void send(const Bytes& b) {
    ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  // Exactly `n` bytes, or what arrived before the line went quiet for `quiet`.
  Bytes receive(std::size_t n, int quietMs = 2000) {
    // Each read asks for no more than the bytes still missing, so nothing beyond the n-th byte is
    // taken from the line. A poll timeout, a read error or end of input ends the loop early and
    // returns whatever arrived.
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) {
        break;
      }
      std::uint8_t buf[256];
      const auto got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) {
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

 private:
  int fd_;
};

Bytes getFirmware() {
  return frame({0xD4, 0x02});
}
// The expected reply to getFirmware: the TFI turns from D4 to D5, and the command code 02 becomes
// 03.
Bytes firmwareAnswer() {
  return frame({0xD5, 0x03, 0x32, 0x01, 0x06, 0x07});
}

// Each case sends its bytes to a fresh emulator, expects exactly the listed reply bytes, and
// checks how many frames the emulator rejected and how many wake-up sequences it counted.
TEST(Pn532EmulatorFraming, AnswersWhatAChipAnswers) {
  Bytes badLength = getFirmware();
  // Flipping the low bit of LCS breaks the rule that LEN + LCS is zero modulo 256.
  badLength[4] ^= 0x01;
  Bytes badData = getFirmware();
  // Byte 7 of getFirmware is its DCS: five header bytes, TFI at 5, the command code at 6.
  badData[7] ^= 0x01;
  // A checksum-correct frame that carries D5, the TFI of a chip-to-host frame.
  Bytes wrongTfi = frame({0xD5, 0x02});
  struct Case {
    const char* name;
    Bytes send;
    Bytes expect;
    std::size_t rejected;
    std::size_t wakeUps;
  };
  const Bytes wakeUp{0x55, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // In the syntax error case, the reply 00 00 FF 01 FF 7F 81 00 carries the single byte 7F, and
  // its DCS is 81 because 7F + 81 = 0x100.
  const Case cases[] = {
      {"plain command: ACK, then the answer", getFirmware(), concat({ack(), firmwareAnswer()}), 0,
       0},
      {"wake-up sequence before the first frame", concat({wakeUp, getFirmware()}),
       concat({ack(), firmwareAnswer()}), 0, 1},
      {"extended frame", extendedFrame({0xD4, 0x02}), concat({ack(), firmwareAnswer()}), 0, 0},
      // Broken frames get no ACK at all; the good one after each is answered.
      {"length checksum wrong", concat({badLength, getFirmware()}),
       concat({ack(), firmwareAnswer()}), 1, 0},
      {"data checksum wrong", concat({badData, getFirmware()}), concat({ack(), firmwareAnswer()}),
       1, 0},
      {"frame from a chip, not a host", concat({wrongTfi, getFirmware()}),
       concat({ack(), firmwareAnswer()}), 1, 0},
      // The host's NACK asks for the last answer again.
      {"NACK repeats the answer", concat({getFirmware(), nack()}),
       concat({ack(), firmwareAnswer(), firmwareAnswer()}), 0, 0},
      {"the host's ACK aborts nothing when idle", concat({ack(), getFirmware()}),
       concat({ack(), firmwareAnswer()}), 0, 0},
      {"unknown command: the chip's syntax error frame", frame({0xD4, 0x7E}),
       concat({ack(), Bytes{0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00}}), 0, 0},
      {"communication test echoes", frame({0xD4, 0x00, 0x00, 'l', 'i', 'b'}),
       concat({ack(), frame({0xD5, 0x01, 0x00, 'l', 'i', 'b'})}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator per case, so both counters start at zero and no half-read frame carries over.
    Pn532Emulator emu;
    HostLine line(emu.devicePath());
    line.send(c.send);
    EXPECT_EQ(line.receive(c.expect.size()), c.expect);
    EXPECT_EQ(emu.rejectedFrames(), c.rejected);
    EXPECT_EQ(emu.wakeUps(), c.wakeUps);
  }
}

// A frame may arrive in pieces; the chip answers once it is whole.
TEST(Pn532EmulatorFraming, FrameSplitAcrossWritesIsAnsweredWhenComplete) {
  Pn532Emulator emu;
  HostLine line(emu.devicePath());
  const Bytes command = getFirmware();
  // Only the preamble, the start code and LEN are sent; without LCS the frame cannot be complete
  // yet.
  line.send(Bytes(command.begin(), command.begin() + 4));
  // A 50 ms quiet window: any byte arriving here would mean the emulator answered a partial frame.
  EXPECT_TRUE(line.receive(1, 50).empty());
  line.send(Bytes(command.begin() + 4, command.end()));
  EXPECT_EQ(line.receive(ack().size() + firmwareAnswer().size()),
            concat({ack(), firmwareAnswer()}));
}

}  // namespace
}  // namespace tavrix::testing
