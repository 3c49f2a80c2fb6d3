#pragma once

// UTF-8 as the Unicode standard's table of well-formed byte sequences spells it, written apart
// from the kit's decoder so the two can be held against each other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrix::fuzz {

// Bounds of the byte after `lead` in a well-formed sequence, and the sequence's length; a
// length of 0 for a byte that starts none.
struct LeadRule {
  int length;
  std::uint8_t low;
  std::uint8_t high;
};

inline LeadRule leadRule(std::uint8_t lead) {
  if (lead <= 0x7F)
    return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF)
    return {2, 0x80, 0xBF};
  if (lead == 0xE0)
    return {3, 0xA0, 0xBF};
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    return {3, 0x80, 0xBF};
  if (lead == 0xED)
    return {3, 0x80, 0x9F};
  if (lead == 0xF0)
    return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3)
    return {4, 0x80, 0xBF};
  if (lead == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes with U+FFFD for each maximal subpart of an ill-formed sequence.
inline std::u32string referenceDecode(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const LeadRule rule = leadRule(lead);
    if (rule.length == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < static_cast<std::size_t>(rule.length) && i + good < text.size()) {
      const auto b = static_cast<std::uint8_t>(text[i + good]);
      const std::uint8_t low = good == 1 ? rule.low : 0x80;
      const std::uint8_t high = good == 1 ? rule.high : 0xBF;
      if (b < low || b > high) {
        break;
      }
      ++good;
    }
    if (good < static_cast<std::size_t>(rule.length)) {
      out.push_back(0xFFFD);
    } else {
      static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
      char32_t cp = lead & kLeadMask[rule.length];
      for (std::size_t k = 1; k < good; ++k) {
        cp = cp << 6 | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
      }
      out.push_back(cp);
    }
    i += good;
  }
  return out;
}

inline bool wellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const LeadRule rule = leadRule(static_cast<std::uint8_t>(text[i]));
    if (rule.length == 0 || i + static_cast<std::size_t>(rule.length) > text.size()) {
      return false;
    }
    for (int k = 1; k < rule.length; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      if (b < (k == 1 ? rule.low : 0x80) || b > (k == 1 ? rule.high : 0xBF)) {
        return false;
      }
    }
    i += static_cast<std::size_t>(rule.length);
  }
  return true;
}

}  // namespace tavrix::fuzz
