#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tavrix/values/bytes.h"

namespace tavrix::sim {

// The tag's byte-addressed memory (addresses wrap at 2^32); bytes never written read as 0.
// It remembers which words the host wrote since the last trigger, so the microcontroller never
// takes stale or unwritten memory for part of a request.
class TagMemory {
 public:
  std::uint32_t readWord(std::uint32_t address) const;

  // A word written by the host over the air.
  void hostWrite(std::uint32_t address, std::uint32_t word);
  bool writtenSinceTrigger(std::uint32_t address) const;
  void forgetHostWrites() { fresh_.clear(); }

  // The microcontroller's answer, word k at address + 4k.
  void writeAnswer(std::uint32_t address, const Words& words);

 private:
  // The memory comes in pages of 256 bytes, made when first written; a request touches one or
  // two of them, so a search through the few there are beats hashing every byte.
  struct Page {
    std::uint32_t base;
    std::array<std::uint8_t, 256> bytes;
  };

  void store(std::uint32_t address, std::uint32_t word);
  const Page* pageOf(std::uint32_t address) const;
  std::uint8_t& byteAt(std::uint32_t address);

  std::vector<Page> pages_;
  // Addresses of the words written since the last trigger (a request's worth).
  std::vector<std::uint32_t> fresh_;
};

}  // namespace tavrix::sim
