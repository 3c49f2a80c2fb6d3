/*
 * Labels raw mailbox exchanges for trace output and formats the frames the simulated lock
 * deciphered. WireNotes learns the mailbox start address from an address-query answer and names
 * later reads and writes by word index. A start command makes it forget that address. Multi-byte
 * values are read big-endian.
 */
#include "tools/tavrix/wire_notes.h"

#include <cstdio>

#include "tavrix/taglink/mailbox_frames.h"

namespace tavrix::cli {
namespace {

std::uint32_t wordAt(const Bytes& b, std::size_t i) {
  // Reads 4 bytes from i, so i+3 must be within b. The callers check the sizes first (5, 9 or 6
  // bytes). For example, bytes 12 34 56 78 give 0x12345678.
  return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 | std::uint32_t{b[i + 2]} << 8 |
         std::uint32_t{b[i + 3]};
}

std::string hex32(std::uint32_t w) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08X", w);
  return buf;
}

std::string hex8(std::uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", unsigned{b});
  return buf;
}

std::string keyName(sim::FrameKey k) {
  switch (k) {
    case sim::FrameKey::NONE:
      return "clear";
    case sim::FrameKey::SESSION:
      return "session key";
    case sim::FrameKey::SUPERVISOR:
      return "supervisor key";
  }
  return "?";
}

}  // namespace

std::string WireNotes::word(std::uint32_t address) const {
  // With start 0x1000, address 0x1008 gives "word 2". Address 0x1006, or any address before the
  // start is known, gives "address 00001006"-style text.
  if (!start_ || address < *start_ || (address - *start_) % 4 != 0) {
    return "address " + hex32(address);
  }
  return "word " + std::to_string((address - *start_) / 4);
}

std::string WireNotes::describe(const Bytes& command, const Bytes& answer) {
  if (command == Bytes{mailbox::kStart, mailbox::kStartArgument}) {
    // A start opens a new contact, whose mailbox may lie elsewhere, so the old start address is
    // dropped.
    start_.reset();
    return "start";
  }
  if (command.size() == 5 && command[0] == mailbox::kQuery) {
    if (command[1] == mailbox::kTriggerArgument) {
      return "trigger";
    }
    // A query for address zero is the address query. A 6-byte answer framed by kQuery at both ends
    // carries the start address in bytes 1 to 4.
    if (wordAt(command, 1) == 0) {
      if (answer.size() == 6 && answer[0] == mailbox::kQuery && answer[5] == mailbox::kQuery) {
        start_ = wordAt(answer, 1);
        return "address query (mailbox at " + hex32(*start_) + ")";
      }
      return "address query";
    }
  }
  if (command.size() == 9 && command[0] == mailbox::kWrite) {
    const std::uint32_t address = wordAt(command, 1);
    const std::string what = "write " + word(address) + " = " + hex32(wordAt(command, 5));
    // A write to the start address itself is marked as the header.
    return start_ && address == *start_ ? what + " (header)" : what;
  }
  if (command.size() == 5 && command[0] == mailbox::kRead) {
    return "read " + word(wordAt(command, 1));
  }
  return "unknown command";
}

std::string describeFrame(const sim::FrameRecord& frame) {
  std::string text = "command " + hex8(frame.commandByte) + ", " +
                     (frame.enciphered ? keyName(frame.key) : std::string("clear"));
  if (frame.request) {
    const sim::Request& r = *frame.request;
    // The object shows only its low 4 hex digits, so 0x00001A2B gives "1A2B".
    text += std::string(r.isWrite() ? ", write" : ", read") + " type " + std::to_string(r.type()) +
            " object " + hex32(r.object()).substr(4);
  }
  if (!frame.value.empty()) {
    text += ", value " + sim::toHex(frame.value);
  }
  if (!frame.words.empty()) {
    text += ", words";
    for (std::uint32_t w : frame.words) {
      text += " " + hex32(w);
    }
  }
  text += ", status " + hex32(frame.status);
  return text;
}

}  // namespace tavrix::cli
