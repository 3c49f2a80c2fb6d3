/*
 * Keeps the tag's memory as a list of 256-byte pages, each found by a linear search on its base
 * address. byteAt creates a zeroed page on the first write into it, while pageOf only looks one
 * up, so reading unwritten memory gives 0 and allocates nothing. Words are stored big-endian one
 * byte at a time, so a word may span two pages. hostWrite also records the word's start address in
 * fresh_, which stays until forgetHostWrites clears it.
 */
#include "tavrix/sim/tag_memory.h"

#include <algorithm>
#include <iterator>

namespace tavrix::sim {

namespace {

// The high 24 bits give a page's base and the low 8 bits (address & ~kPageMask) give the byte
// within it: 0x12345 is byte 0x45 of the page at 0x12300.
constexpr std::uint32_t kPageMask = 0xFFFFFF00u;

}  // namespace

const TagMemory::Page* TagMemory::pageOf(std::uint32_t address) const {
  const std::uint32_t base = address & kPageMask;
  const auto it =
      std::find_if(pages_.begin(), pages_.end(), [base](const Page& p) { return p.base == base; });
  return it == pages_.end() ? nullptr : &*it;
}

std::uint8_t& TagMemory::byteAt(std::uint32_t address) {
  const std::uint32_t base = address & kPageMask;
  auto it =
      std::find_if(pages_.begin(), pages_.end(), [base](const Page& p) { return p.base == base; });
  if (it == pages_.end()) {
    pages_.push_back(Page{base, {}});
    it = std::prev(pages_.end());
  }
  return it->bytes[address & ~kPageMask];
}

std::uint32_t TagMemory::readWord(std::uint32_t address) const {
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const Page* page = pageOf(address + i);
    // The first byte read becomes the most significant. address + i wraps in 32 bits, so a read at
    // 0xFFFFFFFE takes bytes 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
    word = word << 8 | (page == nullptr ? 0u : page->bytes[(address + i) & ~kPageMask]);
  }
  return word;
}

void TagMemory::store(std::uint32_t address, std::uint32_t word) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    byteAt(address + i) = static_cast<std::uint8_t>(word >> (24 - 8 * i));
  }
}

void TagMemory::hostWrite(std::uint32_t address, std::uint32_t word) {
  store(address, word);
  // Only the exact start address counts: writing the same word twice records it once, and a write
  // two bytes further on is recorded separately, even though the two words overlap.
  if (!writtenSinceTrigger(address)) {
    fresh_.push_back(address);
  }
}

bool TagMemory::writtenSinceTrigger(std::uint32_t address) const {
  return std::find(fresh_.begin(), fresh_.end(), address) != fresh_.end();
}

void TagMemory::writeAnswer(std::uint32_t address, const Words& words) {
  for (std::uint32_t w : words) {
    store(address, w);
    address += 4;
  }
}

}  // namespace tavrix::sim
