/*
 * Implements the scripted tag declared in fuzz/script_tag.h. transceive sorts each command into a
 * Kind and draws one fault byte from the input. serve then builds the reply the lock's front end
 * would give, the fault may damage or replace it, and acceptable decides whether the exchange
 * failed. Writes fill memory_ and frames_. A trigger draws answer words from the input and stores
 * them over the request, and reads return that memory. Because start_, memory_ and frames_ are
 * shared, a request must come as header, its words in order, trigger, then reads.
 */
#include "fuzz/script_tag.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "tavrix/cipher/aes_util.h"
#include "tavrix/taglink/mailbox_frames.h"

namespace tavrix::fuzz {
namespace {

// An answer's status word ORs a drawn byte into this, so it is always above 0xFFFF, the bound the
// strict check treats as a refusal.
constexpr std::uint32_t kAccepted = 0x00010000;
constexpr std::uint32_t kReadIdentity = 0x09080005;
constexpr std::uint32_t kClear3Words = 0x00080001;
constexpr std::uint32_t kEncipheredBit = 0x8000;
constexpr std::size_t kLongestRequest = 16;

// Big-endian word at i..i+3. Callers only use it on a 9-byte write or a reply already accepted as
// a 6-byte frame.
std::uint32_t wordAt(const Bytes& b, std::size_t i) {
  return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 | std::uint32_t{b[i + 2]} << 8 |
         std::uint32_t{b[i + 3]};
}

// Whether `b` holds exactly `expected`, without building a vector to compare with: every
// exchange goes through here, and the allocations add up under the sanitizers.
bool is(const Bytes& b, std::initializer_list<std::uint8_t> expected) {
  return std::equal(b.begin(), b.end(), expected.begin(), expected.end());
}

// Only the length and the two frame bytes are checked; the word between may be anything.
bool isFramed(const Bytes& b, std::uint8_t frame) {
  return b.size() == 6 && b.front() == frame && b.back() == frame;
}

// A request with no words counts as clear.
bool enciphered(const FrameSeen& frame) {
  return !frame.words.empty() && (frame.words[0] & kEncipheredBit) != 0;
}

// Any key not 16 bytes long, including the empty one used for clear requests, returns the words
// unchanged.
Words encipheredUnder(const Bytes& key, const Words& clear) {
  if (key.size() != 16) {
    return clear;
  }
  return AESUtil::encryptUInt(clear, 0, static_cast<std::int32_t>(clear.size()) - 1, key,
                              AESUtil::zeroIv());
}

}  // namespace

Bytes framed(std::uint8_t frame, std::uint32_t word) {
  return {frame,
          static_cast<std::uint8_t>(word >> 24),
          static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word),
          frame};
}

// Linear search over the few written cells; an address never written reads as 0.
std::uint32_t ScriptTag::memoryAt(std::uint32_t address) const {
  const auto it = std::find_if(memory_.begin(), memory_.end(),
                               [address](const auto& cell) { return cell.first == address; });
  return it == memory_.end() ? 0 : it->second;
}

// Overwriting in place keeps each address in memory_ once, so memoryAt sees the latest word.
void ScriptTag::store(std::uint32_t address, std::uint32_t word) {
  const auto it = std::find_if(memory_.begin(), memory_.end(),
                               [address](const auto& cell) { return cell.first == address; });
  if (it != memory_.end()) {
    it->second = word;
  } else {
    memory_.emplace_back(address, word);
  }
}

asio::awaitable<Bytes> ScriptTag::transceive(Bytes data) {
  ++exchanges_;
  if (strict_ && failed_) {
    fail("the kit sent a command after a failed exchange");
  }
  if (beforeExchange) {
    beforeExchange(exchanges_);
  }
  Kind kind;
  if (is(data, {mailbox::kStart, mailbox::kStartArgument})) {
    kind = Kind::START;
  } else if (is(data, {mailbox::kQuery, 0, 0, 0, 0})) {
    kind = Kind::QUERY;
  } else if (is(data, {mailbox::kQuery, mailbox::kTriggerArgument, 0, 0, 0})) {
    kind = Kind::TRIGGER;
  } else if (data.size() == 9 && data[0] == mailbox::kWrite) {
    kind = Kind::WRITE;
  } else if (data.size() == 5 && data[0] == mailbox::kRead) {
    kind = Kind::READ;
  } else {
    fail("the kit sent a command outside the mailbox protocol");
  }

  // With the input exhausted, every later exchange ends here, so a run cannot outlast its bytes.
  if (in_.empty()) {
    failed_ = true;
    co_return Bytes{};
  }
  // The fault byte is drawn before serve, and serve runs whatever it says, so memory and frames
  // record the exchange even when the reply is then lost.
  const std::uint8_t fault = in_.byte();
  Bytes reply = serve(kind, data);
  // Only 0xF0 to 0xFF fault; bits 2 and 3 choose. For example 0xF0 throws, 0xF4 answers nothing,
  // 0xF8 answers in_.byte() % 10 junk bytes, and 0xFC XORs one drawn byte into the reply.
  if (fault >= 0xF0) {
    switch ((fault >> 2) & 3) {
      case 0:
        failed_ = true;
        throw std::runtime_error("tag left the field");
      case 1:
        reply.clear();
        break;
      case 2:
        reply = in_.bytes(in_.byte() % 10);
        break;
      default:
        if (!reply.empty()) {
          const std::size_t at = in_.byte() % reply.size();
          reply[at] = static_cast<std::uint8_t>(reply[at] ^ in_.byte());
        }
        break;
    }
  }
  // A damaged reply that still has the right form passes as acceptable, and the kit acts on it.
  if (!acceptable(kind, reply)) {
    failed_ = true;
  } else if (kind == Kind::QUERY) {
    // A damaged address that still looks like one is where the kit will look.
    start_ = wordAt(reply, 1);
  } else if (kind == Kind::READ && !frames_.empty()) {
    FrameSeen& frame = frames_.back();
    ++frame.reads;
    // Every read counts, but only a read of answer word 1 (start_ + 4) sets the status.
    if (wordAt(data, 1) == start_ + 4) {
      frame.status = wordAt(reply, 1);
    }
  }
  co_return reply;
}

Bytes ScriptTag::serve(Kind kind, const Bytes& data) {
  switch (kind) {
    case Kind::START:
      return {mailbox::kStart, mailbox::kStart};
    case Kind::QUERY:
      return framed(mailbox::kQuery, start_);
    case Kind::TRIGGER:
      return trigger();
    case Kind::WRITE: {
      const std::uint32_t address = wordAt(data, 1);
      const std::uint32_t w = wordAt(data, 5);
      if (address == start_) {
        // The low byte of the header word is the request's cc; the rest must match headerWord(0).
        require((w & 0xFFFFFF00u) == mailbox::headerWord(0), "a header word without 0x600000");
        if (strict_ && !frames_.empty()) {
          const FrameSeen& last = frames_.back();
          // In strict mode, a cc-0 request whose status was read as 0xFFFF or less blocks any new
          // header.
          require(last.cc != 0 || !last.status || *last.status > 0xFFFF,
                  "the kit sent a request after a refused one");
        }
        frames_.push_back(FrameSeen{static_cast<std::uint8_t>(w), {}, false, 0, std::nullopt});
        // Room for the longest request the kit writes, so that recording it costs one allocation.
        frames_.back().words.reserve(kLongestRequest);
      } else {
        require(!frames_.empty() && !frames_.back().triggered,
                "a word written without a header in front of it");
        // Word i (from 0) must land at start_ + 4 * (i + 1): with two words recorded, the next
        // goes to start_ + 12.
        require(address == start_ + 4 * static_cast<std::uint32_t>(frames_.back().words.size() + 1),
                "request words written out of order");
        frames_.back().words.push_back(w);
      }
      store(address, w);
      return {mailbox::kWrite, mailbox::kWrite};
    }
    case Kind::READ: {
      require(!frames_.empty() && frames_.back().triggered, "a read before any trigger");
      return framed(mailbox::kRead, memoryAt(wordAt(data, 1)));
    }
  }
  return {};
}

Bytes ScriptTag::trigger() {
  require(!frames_.empty() && !frames_.back().triggered, "a trigger without a fresh request");
  FrameSeen& frame = frames_.back();
  frame.triggered = true;
  // The front end echoes the header word; the answer words then take its place.
  Bytes echo = framed(mailbox::kQuery, mailbox::headerWord(frame.cc));
  const Words answer = answerWords(frame);
  // The answer overwrites the mailbox from start_, header included, which is why word 1 is read at
  // start_ + 4.
  for (std::size_t i = 0; i < answer.size(); ++i) {
    store(start_ + 4 * static_cast<std::uint32_t>(i), answer[i]);
  }
  if (identityAnswered && frame.cc == 0 && frame.words.size() == 3 &&
      frame.words[0] == kClear3Words && frame.words[2] == kReadIdentity) {
    // The identity comes from answer words 4 and 5, which are the first two payload words of an
    // accepted answer.
    identityAnswered(std::uint64_t{memoryAt(start_ + 16)} << 32 | memoryAt(start_ + 20));
  }
  return echo;
}

Words ScriptTag::answerWords(const FrameSeen& frame) {
  // The two low bits of one input byte pick one of the four answer forms below.
  const std::uint8_t kind = in_.byte() & 3;
  const Bytes none;
  const Bytes& key = enciphered(frame) ? keys.answer : none;
  Words answer;
  switch (kind) {
    case 0: {  // raw words, as recorded from a lock
      // Between 0 and 19 words, with no form imposed.
      const std::size_t n = in_.byte() % 20;
      for (std::size_t i = 0; i < n; ++i) {
        answer.push_back(in_.word());
      }
      break;
    }
    case 1: {  // accepted, payload given in clear
      answer = {in_.word(), kAccepted | in_.byte()};
      Words payload(8);
      for (auto& w : payload) {
        w = in_.word();
      }
      const Words out = encipheredUnder(key, payload);
      answer.insert(answer.end(), out.begin(), out.end());
      break;
    }
    case 2:  // refused
      // The status is a single byte, so it stays below kAccepted.
      answer = {in_.word(), in_.byte()};
      break;
    // Words 2 to 5 of q hold the inner block under newKey; the whole q is then enciphered under
    // the answer key if the request was enciphered.
    default: {  // the proof of a key change: the identity under the new key, inside the answer
      Words q(8);
      const Words inner = encipheredUnder(
          keys.newKey, {in_.word(), in_.word(), static_cast<std::uint32_t>(keys.id >> 32),
                        static_cast<std::uint32_t>(keys.id)});
      q[0] = in_.word();
      q[1] = in_.word();
      std::copy(inner.begin(), inner.end(), q.begin() + 2);
      q[6] = in_.word();
      q[7] = in_.word();
      answer = {in_.word(), kAccepted};
      const Words out = encipheredUnder(key, q);
      answer.insert(answer.end(), out.begin(), out.end());
      break;
    }
  }
  return answer;
}

bool ScriptTag::acceptable(Kind kind, const Bytes& reply) const {
  switch (kind) {
    case Kind::START:
      return is(reply, {mailbox::kStart, mailbox::kStart});
    case Kind::QUERY:
      return isFramed(reply, mailbox::kQuery);
    case Kind::TRIGGER:
      return isFramed(reply, mailbox::kQuery) &&
             wordAt(reply, 1) == mailbox::headerWord(frames_.back().cc);
    case Kind::WRITE:
      return is(reply, {mailbox::kWrite, mailbox::kWrite});
    case Kind::READ:
      return isFramed(reply, mailbox::kRead);
  }
  // Reached only if kind holds none of the listed values.
  return false;
}

}  // namespace tavrix::fuzz
