#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrix/sim/trace.h"
#include "tavrix/values/bytes.h"

namespace tavrix::cli {

// Names the raw exchanges of the mailbox protocol for --trace: start, address query, write of
// word i, trigger, read of word j. Word numbers count from the mailbox start address, which it
// learns from the address query's answer; it follows one contact at a time.
class WireNotes {
 public:
  std::string describe(const Bytes& command, const Bytes& answer);

 private:
  std::string word(std::uint32_t address) const;

  std::optional<std::uint32_t> start_;
};

// A frame as the simulated lock deciphered it.
std::string describeFrame(const sim::FrameRecord& frame);

}  // namespace tavrix::cli
