// PcscReader against scripted service calls: how it carries frames, reads the readers' answers
// and meets a reader or a service going away.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/readers/pcsc/pcsc_api.h"
#include "tavrix/readers/pcsc/pcsc_reader.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;
using pcsc::errc::BAD_ANSWER;
using pcsc::errc::NO_ANSWER;
using pcsc::errc::READER_REFUSED;

// A 20-byte ATR taken as the accepted reference; its last byte is a check byte that the test below
// recomputes by XOR.
const Bytes kStorageAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                        0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};

// Direct transmit wraps the frame as FF 00 00 00 Lc D4 42 frame; Lc = 4 counts D4 42 and the two
// frame bytes.
TEST(PcscFrames, CommandsCarryTheFrameAsTheReadersExpect) {
  const Bytes frame{0x30, 0x04};
  EXPECT_EQ(pcsc::directTransmitCommand(frame),
            (Bytes{0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, 0x30, 0x04}));
  // 50 ms = 50000 µs = 00 00 C3 50, least significant byte first.
  EXPECT_EQ(pcsc::transparentCommand(frame, 50ms),
            (Bytes{0xFF, 0xC2, 0x00, 0x01, 0x0B, 0x5F, 0x46, 0x04, 0x50, 0xC3, 0x00, 0x00, 0x95,
                   0x02, 0x30, 0x04, 0x00}));
  const Bytes longFrame(200, 0xAB);
  const Bytes apdu = pcsc::transparentCommand(longFrame, 50ms);
  // 7 bytes for the timer object, 3 for tag 95 with a two-byte length, and 200 frame bytes: 210 in
  // all, which still fits in one Lc byte.
  EXPECT_EQ(apdu[4], 7 + 3 + 200);
  // 200 is above 127, so the length takes the long form 81 C8 instead of a single byte.
  EXPECT_EQ(Bytes(apdu.begin() + 12, apdu.begin() + 15), (Bytes{0x95, 0x81, 200}));
  // Five header bytes, Lc bytes of body, and one Le byte.
  EXPECT_EQ(apdu.size(), 5u + apdu[4] + 1u);
}

struct AnswerCase {
  const char* what;
  Bytes answer;
  std::optional<Bytes> data;  // the tag's answer, or none
  std::int32_t code = 0;      // the error's code when none
};

// A direct answer is D5 43, a status byte, the tag's data, then SW 90 00. The cases show that
// status 00 or 40 passes while other status values give NO_ANSWER, a status word other than 90 00
// gives READER_REFUSED, and a wrong prefix or a missing byte gives BAD_ANSWER.
TEST(PcscFrames, DirectTransmitAnswers) {
  const AnswerCase cases[] = {
      {"tag answer", {0xD5, 0x43, 0x00, 0x0A, 0x0B, 0x90, 0x00}, Bytes{0x0A, 0x0B}},
      {"empty tag answer", {0xD5, 0x43, 0x00, 0x90, 0x00}, Bytes{}},
      {"chip time-out", {0xD5, 0x43, 0x01, 0x90, 0x00}, std::nullopt, NO_ANSWER},
      {"chip status with its flag bits", {0xD5, 0x43, 0x42, 0x90, 0x00}, std::nullopt, NO_ANSWER},
      {"status flag bits alone are no error", {0xD5, 0x43, 0x40, 0x01, 0x90, 0x00}, Bytes{0x01}},
      {"chip did not respond", {0x63, 0x01}, std::nullopt, READER_REFUSED},
      {"status word after data",
       {0xD5, 0x43, 0x00, 0x01, 0x63, 0x00},
       std::nullopt,
       READER_REFUSED},
      {"other chip answer", {0xD5, 0x41, 0x00, 0x01, 0x90, 0x00}, std::nullopt, BAD_ANSWER},
      {"no status byte", {0xD5, 0x43, 0x90, 0x00}, std::nullopt, BAD_ANSWER},
      {"one byte", {0x90}, std::nullopt, BAD_ANSWER},
      {"nothing", {}, std::nullopt, BAD_ANSWER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    ReaderError error;
    const bool ok = pcsc::parseDirectTransmitAnswer(c.answer.data(), c.answer.size(), out, error);
    // The streamed message shows the parser's reason when ok does not match the case.
    EXPECT_EQ(ok, c.data.has_value()) << error.message;
    if (c.data) {
      EXPECT_EQ(out, *c.data);
    } else {
      EXPECT_EQ(error.code, c.code) << error.message;
    }
  }
}

TEST(PcscFrames, TransparentAnswers) {
  // The status object C0 03 00 90 00 stands for success. Every case built with `with` appends its
  // data objects and the closing SW after it.
  const Bytes ok{0xC0, 0x03, 0x00, 0x90, 0x00};
  auto with = [&](Bytes tail) {
    Bytes b = ok;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes big = with({0x97, 0x81, 0x80});
  // 0x80 bytes of 5A: 128 is above 127, so the object's length is written 81 80.
  big.insert(big.end(), 0x80, 0x5A);
  big.push_back(0x90);
  big.push_back(0x00);
  // Tag 97 carries the tag's answer. A failed status (01 in the C0 object), a missing 97 object or
  // a nonzero 96 object gives NO_ANSWER, while broken TLV structure or a second 97 object gives
  // BAD_ANSWER.
  const AnswerCase cases[] = {
      {"full answer",
       with({0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 0x02, 0x0A, 0x0B, 0x90, 0x00}),
       Bytes{0x0A, 0x0B}},
      {"answer object alone", with({0x97, 0x01, 0x0A, 0x90, 0x00}), Bytes{0x0A}},
      {"long answer", big, Bytes(0x80, 0x5A)},
      {"two-byte tags pass", with({0xFF, 0x6D, 0x01, 0x00, 0x97, 0x01, 0x01, 0x90, 0x00}),
       Bytes{0x01}},
      {"tag did not answer", {0xC0, 0x03, 0x01, 0x64, 0x01, 0x90, 0x00}, std::nullopt, NO_ANSWER},
      {"no answer object", with({0x92, 0x01, 0x00, 0x90, 0x00}), std::nullopt, NO_ANSWER},
      {"garbled answer", with({0x96, 0x02, 0x01, 0x00, 0x97, 0x01, 0x0A, 0x90, 0x00}), std::nullopt,
       NO_ANSWER},
      {"no status object", {0x97, 0x01, 0x0A, 0x90, 0x00}, std::nullopt, BAD_ANSWER},
      {"short status object", {0xC0, 0x02, 0x00, 0x90, 0x90, 0x00}, std::nullopt, BAD_ANSWER},
      {"object longer than the answer", with({0x97, 0x05, 0x0A, 0x90, 0x00}), std::nullopt,
       BAD_ANSWER},
      {"long length cut off", with({0x97, 0x82, 0x00, 0x90, 0x00}), std::nullopt, BAD_ANSWER},
      {"two-byte tag cut off", with({0x5F, 0x90, 0x00}), std::nullopt, BAD_ANSWER},
      {"bad length form", with({0x97, 0x85, 0x90, 0x00}), std::nullopt, BAD_ANSWER},
      {"two answer objects", with({0x97, 0x00, 0x97, 0x00, 0x90, 0x00}), std::nullopt, BAD_ANSWER},
      {"unsupported command", {0x6A, 0x81}, std::nullopt, READER_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    ReaderError error;
    const bool ok2 = pcsc::parseTransparentAnswer(c.answer.data(), c.answer.size(), out, error);
    EXPECT_EQ(ok2, c.data.has_value()) << error.message;
    if (c.data) {
      EXPECT_EQ(out, *c.data);
    } else {
      EXPECT_EQ(error.code, c.code) << error.message;
    }
  }
}

TEST(PcscFrames, OnlyAStorageTagOfTypeAIsNfcA) {
  // Changing one byte would break the XOR check byte; XORing out the old value and XORing in the
  // new one keeps the check valid, so each case tests only the changed field.
  auto changed = [](std::size_t at, std::uint8_t value) {
    Bytes b = kStorageAtr;
    b[at] = value;
    b.back() = static_cast<std::uint8_t>(b.back() ^ kStorageAtr[at] ^ value);  // check byte
    return b;
  };
  EXPECT_TRUE(pcsc::isNfcAStorageAtr(kStorageAtr));
  EXPECT_TRUE(pcsc::isNfcAStorageAtr(changed(14, 0x01)));   // another card name
  EXPECT_FALSE(pcsc::isNfcAStorageAtr(changed(12, 0x04)));  // ISO14443-4
  EXPECT_FALSE(pcsc::isNfcAStorageAtr(changed(12, 0x00)));  // no standard given
  EXPECT_FALSE(pcsc::isNfcAStorageAtr(changed(9, 0x01)));   // another application
  Bytes badCheck = kStorageAtr;
  // Only the check byte is wrong, and that alone must reject the ATR.
  badCheck.back() ^= 1;
  EXPECT_FALSE(pcsc::isNfcAStorageAtr(badCheck));
  EXPECT_FALSE(pcsc::isNfcAStorageAtr(Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}));
  EXPECT_FALSE(pcsc::isNfcAStorageAtr(Bytes{}));
}

}  // namespace
}  // namespace tavrix::testing
