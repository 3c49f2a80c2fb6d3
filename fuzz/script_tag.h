#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/values/bytes.h"

namespace tavrix::fuzz {

// The keys a lock would encipher its answers under, for answers the fuzzer describes in clear.
struct AnswerKeys {
  Bytes answer;          // keyed answers (16 bytes; anything else leaves them in clear)
  Bytes newKey;          // the key-change proof is enciphered under this key...
  std::uint64_t id = 0;  // ...and carries this identity
};

// One mailbox request as the tag saw it.
struct FrameSeen {
  std::uint8_t cc = 0;  // command byte of the header word
  Words words;          // written behind the header, in order
  bool triggered = false;
  std::size_t reads = 0;                // answer words read after the trigger
  std::optional<std::uint32_t> status;  // answer word 1 as it was read
};

// A tag front end over a mailbox memory whose every exchange the fuzzer scripts. Each exchange
// takes one byte: mostly "serve it as the lock's tag would", otherwise throw, answer nothing,
// answer junk bytes or a damaged answer. A trigger that is served also takes a description of
// the answer words: raw words, an accepted answer with a payload given in clear (enciphered here
// under the answer key when the request was enciphered), a refusal, or a key-change proof. Once
// the bytes run out every exchange gets an empty answer, so no command can run for longer than
// its input.
//
// The tag also judges what the kit sends: anything outside the mailbox protocol, words written
// out of order, a trigger without a request, or (when `strict`) an exchange after a failed one
// or a new request after a refused one breaks the contract.
class ScriptTag : public NFCTag {
 public:
  ScriptTag(Input& in, std::uint32_t start, bool strict)
      : in_(in), start_(start), strict_(strict) {}

  asio::awaitable<Bytes> transceive(Bytes data) override;

  AnswerKeys keys;
  // Called with the exchange's number (from 1) before it is served.
  std::function<void(std::size_t)> beforeExchange;
  // Called with the identity an accepted identity request was answered with.
  std::function<void(std::uint64_t)> identityAnswered;

  std::size_t exchanges() const { return exchanges_; }
  bool failed() const { return failed_; }
  const std::vector<FrameSeen>& frames() const { return frames_; }

 private:
  enum class Kind { START, QUERY, TRIGGER, WRITE, READ };

  Bytes serve(Kind kind, const Bytes& data);
  Bytes trigger();
  Words answerWords(const FrameSeen& frame);
  bool acceptable(Kind kind, const Bytes& reply) const;
  std::uint32_t memoryAt(std::uint32_t address) const;
  void store(std::uint32_t address, std::uint32_t word);

  Input& in_;
  // The mailbox address the tag last reported: where the kit writes its requests.
  std::uint32_t start_;
  const bool strict_;
  // The mailbox words written so far: a few dozen at most, where a map's allocations would cost
  // more than a search.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> memory_;
  std::vector<FrameSeen> frames_;
  std::size_t exchanges_ = 0;
  bool failed_ = false;
};

// A 6-byte answer: `frame`, the word most significant byte first, `frame`.
Bytes framed(std::uint8_t frame, std::uint32_t word);

}  // namespace tavrix::fuzz
