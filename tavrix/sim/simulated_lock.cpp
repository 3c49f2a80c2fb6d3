/*
 * Runs the simulated lock's tag front end. transceive waits out any configured latency, then
 * counts the exchange, applies the leave-field and corrupt-answer faults, and passes the raw
 * command to answer. answer dispatches on the command byte and length to start, query, trigger,
 * write and read handlers over TagMemory, and trigger hands the mailbox to the Microcontroller.
 * One mutex guards memory, microcontroller, faults, counter and traces; the latency wait runs
 * without it, and every accessor takes it.
 */
#include "tavrix/sim/simulated_lock.h"

#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tavrix/sim/microcontroller.h"
#include "tavrix/sim/state_file.h"
#include "tavrix/sim/tag_memory.h"
#include "tavrix/taglink/mailbox_frames.h"

namespace tavrix::sim {
namespace {

// Callers check that the command is 5 bytes long first, so c[1] to c[4] exist.
bool argumentIsZero(const Bytes& c) {
  return c[1] == 0 && c[2] == 0 && c[3] == 0 && c[4] == 0;
}

// The word at c[at], most significant byte first.
std::uint32_t wordAt(const Bytes& c, std::size_t at) {
  // For example, bytes 12 34 56 78 starting at `at` give 0x12345678.
  return std::uint32_t{c[at]} << 24 | std::uint32_t{c[at + 1]} << 16 |
         std::uint32_t{c[at + 2]} << 8 | std::uint32_t{c[at + 3]};
}

// The address follows the command byte, in bytes 1 to 4.
std::uint32_t addressOf(const Bytes& c) {
  return wordAt(c, 1);
}

// 6-byte answer: `frame`, the word, `frame`.
Bytes framed(std::uint8_t frame, std::uint32_t word) {
  // For example, framed(f, 0x01020304) gives {f, 0x01, 0x02, 0x03, 0x04, f}.
  return {frame,
          static_cast<std::uint8_t>(word >> 24),
          static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word),
          frame};
}

}  // namespace

SimulatedLock::SimulatedLock(LockConfig config)
    : config_(std::move(config)),
      memory_(std::make_unique<TagMemory>()),
      mcu_(std::make_unique<Microcontroller>(config_, initialState(config_))) {}

SimulatedLock::~SimulatedLock() = default;

asio::awaitable<Bytes> SimulatedLock::transceive(Bytes data) {
  // The latency is read under the lock, but the wait happens outside it, so a slow exchange does
  // not block state, fault or trace calls meanwhile.
  std::chrono::milliseconds latency{};
  {
    std::lock_guard lock(mutex_);  // not a copy of all the faults for every exchange
    latency = faults_.latency;
  }
  if (latency.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(latency);
    co_await timer.async_wait(asio::use_awaitable);
  }
  bool raise = false;
  Bytes reply;
  {
    std::lock_guard lock(mutex_);
    // Counting starts at 1 and includes exchanges that fail, so fault positions refer to the same
    // numbering that exchangeCount reports.
    const std::uint64_t n = ++exchanges_;
    // Because the check is >=, leaving is permanent: with leaveFieldAt 3, exchanges 1 and 2 are
    // answered and every later one gets an empty reply or throws, depending on leaveMode.
    if (faults_.leaveFieldAt && n >= *faults_.leaveFieldAt) {
      // Out of the field the lock has no power: nothing reaches it.
      raise = faults_.leaveMode == LeaveMode::THROW;
    } else {
      reply = answer(data);
      // Only exchange n exactly is corrupted, by flipping the lowest bit of the last byte; for a
      // framed answer this is the trailing frame byte. An empty reply is left alone.
      if (faults_.corruptAnswerAt == n && !reply.empty()) {
        reply.back() ^= 0x01;
      }
    }
    if (tracing_) {
      // The command can be moved because it is not used again; the reply is copied because it is
      // still returned.
      rawTrace_.push_back(RawBytes{std::move(data), reply, raise});
    }
  }
  if (raise) {
    // The trace entry, marked raised, is already recorded, so a thrown exchange still shows up in
    // rawTrace.
    throw std::runtime_error("tag left the field");
  }
  co_return reply;
}

Bytes SimulatedLock::answer(const Bytes& c) {
  // A start command begins a new contact on the microcontroller before being acknowledged.
  if (c.size() == 2 && c[0] == mailbox::kStart && c[1] == mailbox::kStartArgument) {
    mcu_->newContact();
    return {mailbox::kStart, mailbox::kStart};
  }
  // A query with an all-zero argument reports the mailbox start address from the config.
  if (c.size() == 5 && c[0] == mailbox::kQuery && argumentIsZero(c)) {
    return framed(mailbox::kQuery, config_.startAddress);
  }
  if (c.size() == 5 && c[0] == mailbox::kQuery && c[1] == mailbox::kTriggerArgument && c[2] == 0 &&
      c[3] == 0 && c[4] == 0) {
    return trigger();
  }
  // A write is 9 bytes: the command, the address word and the value word.
  if (c.size() == 9 && c[0] == mailbox::kWrite) {
    memory_->hostWrite(addressOf(c), wordAt(c, 5));
    return {mailbox::kWrite, mailbox::kWrite};
  }
  if (c.size() == 5 && c[0] == mailbox::kRead) {
    return framed(mailbox::kRead, memory_->readWord(addressOf(c)));
  }
  // Any unrecognised command or wrong length gets an empty answer.
  return {};
}

// The front end echoes the header word; the microcontroller runs only on a request written since
// the last trigger, so a repeated trigger leaves the answer in place.
Bytes SimulatedLock::trigger() {
  const std::uint32_t start = config_.startAddress;
  // The header is read before the microcontroller runs, so the echo is the word the host wrote,
  // not whatever run leaves at the start address.
  const std::uint32_t header = memory_->readWord(start);
  if (memory_->writtenSinceTrigger(start)) {
    FrameRecord record = mcu_->run(*memory_, start, faults_.refusedObjects);
    if (tracing_) {
      frames_.push_back(std::move(record));
    }
  }
  // Write marks are cleared whether or not run happened, so a second trigger with no new write
  // skips the microcontroller.
  memory_->forgetHostWrites();
  return framed(mailbox::kQuery, header);
}

LockState SimulatedLock::state() const {
  std::lock_guard lock(mutex_);
  return mcu_->state();
}

// look runs with the mutex held; std::mutex is not recursive, so any locking member called from
// look deadlocks.
void SimulatedLock::inspectState(const std::function<void(const LockState&)>& look) const {
  std::lock_guard lock(mutex_);
  look(mcu_->state());
}

void SimulatedLock::setState(LockState s) {
  // Validation happens before locking; an invalid state throws and leaves the current state
  // untouched.
  if (auto problem = validate(s)) {
    throw std::invalid_argument("Invalid lock state: " + *problem);
  }
  std::lock_guard lock(mutex_);
  mcu_->setState(std::move(s));
}

void SimulatedLock::saveState(const std::filesystem::path& path) const {
  // state() takes a copy under the lock, so the file is written without holding the mutex and
  // exchanges are not blocked by disk I/O.
  writeStateFile(path, state());
}

void SimulatedLock::loadState(const std::filesystem::path& path) {
  // If reading or parsing fails, this throws before the lock is taken, so the state stays as it
  // was.
  LockState s = readStateFile(path);
  std::lock_guard lock(mutex_);
  mcu_->setState(std::move(s));
}

Faults SimulatedLock::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void SimulatedLock::setFaults(Faults f) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(f);
}

std::uint64_t SimulatedLock::exchangeCount() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

void SimulatedLock::setTracing(bool on) {
  std::lock_guard lock(mutex_);
  tracing_ = on;
}

std::vector<RawExchange> SimulatedLock::rawTrace() const {
  std::lock_guard lock(mutex_);
  std::vector<RawExchange> out;
  out.reserve(rawTrace_.size());
  // The hex text is produced here, when the trace is read, rather than on every exchange.
  for (const RawBytes& e : rawTrace_) {
    out.push_back(RawExchange{toHex(e.command), toHex(e.answer), e.raised});
  }
  return out;
}

std::vector<FrameRecord> SimulatedLock::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Only the traces are cleared; the exchange counter keeps counting.
void SimulatedLock::clearTrace() {
  std::lock_guard lock(mutex_);
  rawTrace_.clear();
  frames_.clear();
}

}  // namespace tavrix::sim
