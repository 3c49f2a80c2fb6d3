// Log names and passwords arrive as arbitrary bytes. The UTF-8 decoding of a name must agree
// with the standard's table of well-formed sequences (one U+FFFD per maximal ill-formed part),
// give well-formed text that decodes to the same characters, leave well-formed text as it is,
// and count UTF-16 units to match; a password always becomes exactly 16 key bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_reference.h"
#include "tavrix/protocol/device_manager.h"
#include "tavrix/values/utf8.h"

namespace tavrix::fuzz {
namespace {

std::u16string referenceUtf16(const std::u32string& text) {
  std::u16string out;
  for (char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

void checkText(std::string_view bytes) {
  const std::u32string decoded = decodeUtf8(bytes);
  require(decoded == referenceDecode(bytes), "decoding differs from the standard's table");
  for (char32_t c : decoded) {
    require(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF),
            "decoded to a code point that is no character");
  }
  const std::string clean = sanitizeUtf8(bytes);
  require(wellFormedUtf8(clean), "sanitized text is not well-formed UTF-8");
  require(decodeUtf8(clean) == decoded, "sanitized text decodes to other characters");
  require(!wellFormedUtf8(bytes) || clean == bytes, "well-formed text was changed");
  require(utf16Units(bytes) == referenceUtf16(decoded), "UTF-16 units do not match the characters");
}

void checkKey(std::string_view password) {
  const Bytes key = DeviceManager::toFixed16(password);
  require(key.size() == 16, "a key of other than 16 bytes");
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t expected = i < password.size() ? static_cast<std::uint8_t>(password[i]) : 0;
    require(key[i] == expected, "a key that is not the password cut or zero-padded to 16 bytes");
  }
}

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tavrix::fuzz::checkText(bytes);
  tavrix::fuzz::checkKey(bytes);
  return 0;
}
