// The two ways of carrying a raw NFC-A frame through a PC/SC contactless reader, and the
// answer-to-reset of a storage tag. Pure byte work, shared by the reader and its fuzz target.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrix/readers/pcsc/pcsc_reader.h"

namespace tavrix::pcsc {
namespace {

constexpr std::uint8_t kSw1Ok = 0x90;
constexpr std::uint8_t kSw2Ok = 0x00;

std::string hexByte(std::uint8_t b) {
  constexpr const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 0x0F]};
}

bool fail(ReaderError& error, std::int32_t code, std::string text) {
  error = ReaderError{code, std::move(text)};
  return false;
}

// The status word at the end of an answer: false (and `error` set) unless it is 90 00.
bool statusOk(const std::uint8_t* data, std::size_t length, ReaderError& error) {
  if (length < 2) {
    return fail(error, errc::BAD_ANSWER, "the reader's answer is too short");
  }
  const std::uint8_t sw1 = data[length - 2];
  const std::uint8_t sw2 = data[length - 1];
  if (sw1 != kSw1Ok || sw2 != kSw2Ok) {
    return fail(error, errc::READER_REFUSED,
                "the reader answered with status " + hexByte(sw1) + " " + hexByte(sw2));
  }
  return true;
}

}  // namespace

bool isNfcAStorageAtr(const Bytes& atr) {
  // 3B 8F 80 01 80 4F 0C, the workgroup's application identifier A0 00 00 03 06, the standard
  // (03: ISO14443 A part 3), two bytes of card name, four zeros and the check byte.
  static constexpr std::uint8_t prefix[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F,
                                            0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
  if (atr.size() != 20) {
    return false;
  }
  for (std::size_t i = 0; i < sizeof prefix; ++i) {
    if (atr[i] != prefix[i]) {
      return false;
    }
  }
  std::uint8_t check = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) {
    check ^= atr[i];
  }
  return atr[12] == 0x03 && check == 0;
}

Bytes directTransmitCommand(const Bytes& frame) {
  // FF 00 00 00 Lc, then the chip's InCommunicateThru: D4 42 and the frame.
  constexpr std::size_t kHead = 7;
  Bytes apdu(kHead + frame.size());
  const std::array<std::uint8_t, kHead> head{
      0xFF, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(frame.size() + 2), 0xD4, 0x42};
  std::copy(head.begin(), head.end(), apdu.begin());
  std::copy(frame.begin(), frame.end(), apdu.begin() + kHead);
  return apdu;
}

Bytes transparentCommand(const Bytes& frame, std::chrono::milliseconds timeout) {
  // FF C2 00 01 Lc: the answer timer (5F 46, microseconds, least significant byte first) and the
  // transceive object (95) holding the frame; Le 00.
  const auto us = static_cast<std::uint32_t>(timeout.count() * 1000);
  const bool longLength = frame.size() > 127;
  const std::size_t lc = 7 + 2 + (longLength ? 1 : 0) + frame.size();
  Bytes apdu{0xFF,
             0xC2,
             0x00,
             0x01,
             static_cast<std::uint8_t>(lc),
             0x5F,
             0x46,
             0x04,
             static_cast<std::uint8_t>(us),
             static_cast<std::uint8_t>(us >> 8),
             static_cast<std::uint8_t>(us >> 16),
             static_cast<std::uint8_t>(us >> 24),
             0x95};
  if (longLength) {
    apdu.push_back(0x81);
  }
  apdu.push_back(static_cast<std::uint8_t>(frame.size()));
  apdu.insert(apdu.end(), frame.begin(), frame.end());
  apdu.push_back(0x00);
  return apdu;
}

bool parseDirectTransmitAnswer(const std::uint8_t* data, std::size_t length, Bytes& answer,
                               ReaderError& error) {
  if (!statusOk(data, length, error)) {
    return false;
  }
  const std::size_t n = length - 2;
  if (n < 3 || data[0] != 0xD5 || data[1] != 0x43) {
    return fail(error, errc::BAD_ANSWER, "the reader's chip did not answer the exchange");
  }
  // The chip's status: the low six bits are its error code (01: the tag did not answer).
  const std::uint8_t status = data[2] & 0x3F;
  if (status != 0) {
    return fail(error, errc::NO_ANSWER,
                "the tag did not answer (chip status " + hexByte(status) + ")");
  }
  answer.assign(data + 3, data + n);
  return true;
}

namespace {

// The transparent exchange's answer objects; `answer` null when no tag answer is expected.
bool parseTransparent(const std::uint8_t* data, std::size_t length, Bytes* answer,
                      ReaderError& error) {
  if (!statusOk(data, length, error)) {
    return false;
  }
  const std::size_t end = length - 2;
  bool sawStatus = false;
  bool sawAnswer = false;
  std::size_t i = 0;
  while (i < end) {
    // Tag: one byte, or two when the low five bits of the first are all set.
    std::uint32_t tag = data[i++];
    if ((tag & 0x1F) == 0x1F) {
      if (i >= end) {
        return fail(error, errc::BAD_ANSWER, "the reader's answer ends inside a data object");
      }
      tag = (tag << 8) | data[i++];
    }
    if (i >= end) {
      return fail(error, errc::BAD_ANSWER, "the reader's answer ends inside a data object");
    }
    std::size_t len = data[i++];
    if (len == 0x81 || len == 0x82) {
      const std::size_t bytes = len - 0x80;
      if (end - i < bytes) {
        return fail(error, errc::BAD_ANSWER, "the reader's answer ends inside a data object");
      }
      len = 0;
      for (std::size_t k = 0; k < bytes; ++k) {
        len = (len << 8) | data[i++];
      }
    } else if (len > 0x7F) {
      return fail(error, errc::BAD_ANSWER, "the reader's answer has a bad length");
    }
    if (end - i < len) {
      return fail(error, errc::BAD_ANSWER, "the reader's answer ends inside a data object");
    }
    const std::uint8_t* value = data + i;
    i += len;
    switch (tag) {
      case 0xC0:  // the generic status: 00 90 00, or the failing object's number and status
        if (len != 3) {
          return fail(error, errc::BAD_ANSWER, "the reader's answer has a bad status object");
        }
        if (value[0] != 0 || value[1] != kSw1Ok || value[2] != kSw2Ok) {
          return fail(error, errc::NO_ANSWER,
                      "the tag did not answer (reader status " + hexByte(value[1]) + " " +
                          hexByte(value[2]) + ")");
        }
        sawStatus = true;
        break;
      case 0x96:  // the answer's status: CRC, collision, parity or framing errors
        if (len != 2) {
          return fail(error, errc::BAD_ANSWER, "the reader's answer has a bad response status");
        }
        if (value[0] != 0) {
          return fail(error, errc::NO_ANSWER,
                      "the tag's answer was garbled (response status " + hexByte(value[0]) + ")");
        }
        break;
      case 0x97:
        if (sawAnswer) {
          return fail(error, errc::BAD_ANSWER, "the reader's answer holds two tag answers");
        }
        if (answer != nullptr) {
          answer->assign(value, value + len);
        }
        sawAnswer = true;
        break;
      default:  // valid bits (92) and anything else the reader adds
        break;
    }
  }
  if (!sawStatus) {
    return fail(error, errc::BAD_ANSWER, "the reader's answer has no status object");
  }
  if (answer != nullptr && !sawAnswer) {
    return fail(error, errc::NO_ANSWER, "the tag did not answer");
  }
  return true;
}

}  // namespace

bool parseTransparentAnswer(const std::uint8_t* data, std::size_t length, Bytes& answer,
                            ReaderError& error) {
  return parseTransparent(data, length, &answer, error);
}

bool parseTransparentSessionAnswer(const std::uint8_t* data, std::size_t length,
                                   ReaderError& error) {
  return parseTransparent(data, length, nullptr, error);
}

}  // namespace tavrix::pcsc
