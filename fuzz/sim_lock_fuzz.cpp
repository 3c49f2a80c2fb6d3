// The simulated lock on arbitrary raw commands and on requests the fuzzer writes into its
// mailbox, in clear or enciphered under the lock's own keys so they reach the objects behind
// the cipher. The lock is what the command-line tool and the tests trust, so it must answer
// every command in the form its tag front end promises (or not at all for a command it does not
// know), end every request with an accepted status or one of its refusals, never throw in the
// field, and keep a state that is valid and survives its state file. Out of the field it does
// nothing at all.
//
// Input: how the lock is made (address, charging, log, identity, secrets, faults), then up to
// 128 operations.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "tavrix/cipher/aes_util.h"
#include "tavrix/sim/lock_objects.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/sim/state_file.h"
#include "tavrix/taglink/mailbox_frames.h"

namespace tavrix::fuzz {
namespace {

using sim::Faults;
using sim::LockConfig;
using sim::LockState;
using sim::SimulatedLock;

constexpr std::size_t kMaxOperations = 128;
// The length word and the status word: the rest of an answer is plain memory.
constexpr std::int32_t kAnswerWords = 2;

Bytes addressed(std::uint8_t op, std::uint32_t address) {
  return {op, static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

// Whether `b` holds exactly `expected`, without a vector to compare with.
bool is(const Bytes& b, std::initializer_list<std::uint8_t> expected) {
  return std::equal(b.begin(), b.end(), expected.begin(), expected.end());
}

bool isFramed(const Bytes& reply, std::uint8_t frame) {
  return reply.size() == 6 && reply.front() == frame && reply.back() == frame;
}

LockConfig configFrom(Input& in, Faults& faults) {
  const std::uint8_t flags = in.byte();
  LockConfig c;
  if ((flags & 0x01) != 0) {
    c.startAddress = in.word();
  }
  if ((flags & 0x02) != 0) {
    c.chargeTarget = in.half();
    c.chargeStep = in.half();
    c.motorStep = in.byte();
  }
  if ((flags & 0x04) != 0) {
    for (std::size_t n = in.byte() % 4; n > 0; --n) {
      const std::uint64_t time = std::uint64_t{in.word()} << 32 | in.word();
      std::string user = in.text(sim::kMaxLogNameBytes);
      c.log.push_back({time, std::move(user), in.byte()});
    }
  }
  if ((flags & 0x08) != 0) {
    const std::uint8_t b = in.byte();
    c.isNew = (b & 1) != 0;
    c.locked = (b & 2) != 0;
    c.id = std::uint64_t{in.word()} << 32 | in.word();
    c.rssi = in.word();
    c.firmwareVersion = in.word();
  }
  if ((flags & 0x10) != 0) {
    c.password = in.text(32);
    c.supervisorSecret = in.text(32);
  }
  if ((flags & 0x20) != 0) {
    const std::uint8_t leave = in.byte();
    if (leave != 0) {
      faults.leaveFieldAt = leave;
    }
    faults.leaveMode = (in.byte() & 1) != 0 ? sim::LeaveMode::THROW : sim::LeaveMode::EMPTY_ANSWER;
    const std::uint8_t corrupt = in.byte();
    if (corrupt != 0) {
      faults.corruptAnswerAt = corrupt;
    }
    faults.refusedObjects.insert(in.half());
  }
  return c;
}

class Driver {
 public:
  Driver(SimulatedLock& lock, Faults faults) : lock_(lock), faults_(std::move(faults)) {}

  // One raw exchange, its answer held against what the front end promises.
  asio::awaitable<Bytes> exchange(Bytes cmd) {
    const Form form = formOf(cmd);  // the command itself goes to the lock
    const std::uint64_t n = lock_.exchangeCount() + 1;
    const bool outOfField = faults_.leaveFieldAt && n >= *faults_.leaveFieldAt;
    if (outOfField && !stateWhenLeft_) {
      stateWhenLeft_ = lock_.state();
    }
    bool threw = false;
    Bytes reply;
    try {
      reply = co_await lock_.transceive(std::move(cmd));
    } catch (const std::runtime_error&) {
      threw = true;
    } catch (...) {
      fail("the lock threw something other than a failed exchange");
    }
    require(lock_.exchangeCount() == n, "an exchange that was not counted");
    if (outOfField) {
      require(threw == (faults_.leaveMode == sim::LeaveMode::THROW),
              "out of the field the exchange must fail as the fault says");
      require(reply.empty(), "an answer from out of the field");
      co_return reply;
    }
    require(!threw, "the lock threw in the field");
    if (faults_.corruptAnswerAt == n && !reply.empty()) {
      reply.back() ^= 0x01;
    }
    checkForm(form, reply);
    if (form == Form::TRIGGER) {
      checkRequests();
    }
    co_return reply;
  }

  asio::awaitable<void> write(std::uint32_t address, std::uint32_t word) {
    co_await exchange({mailbox::kWrite, static_cast<std::uint8_t>(address >> 24),
                       static_cast<std::uint8_t>(address >> 16),
                       static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                       static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                       static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
  }

  // A whole request: header, words, trigger, and the answer read back.
  asio::awaitable<void> request(std::uint8_t cc, Words words) {
    const std::uint32_t start = lock_.config().startAddress;
    co_await write(start, mailbox::headerWord(cc));
    for (std::size_t i = 0; i < words.size(); ++i) {
      co_await write(start + 4 * static_cast<std::uint32_t>(i + 1), words[i]);
    }
    co_await exchange({mailbox::kQuery, mailbox::kTriggerArgument, 0, 0, 0});
    for (std::int32_t i = 0; i < kAnswerWords; ++i) {
      co_await exchange(addressed(mailbox::kRead, start + 4 * static_cast<std::uint32_t>(i)));
    }
  }

  // After every operation: the state is looked at in place, as a copy would cost allocations.
  void checkState() const {
    lock_.inspectState([this](const LockState& s) {
      require(!sim::validate(s), "the lock's state became invalid");
      if (stateWhenLeft_) {
        require(s == *stateWhenLeft_, "the lock changed its state out of the field");
      }
    });
  }

 private:
  enum class Form { START, QUERY, TRIGGER, WRITE, READ, UNKNOWN };

  static Form formOf(const Bytes& cmd) {
    if (is(cmd, {mailbox::kStart, mailbox::kStartArgument})) {
      return Form::START;
    }
    if (is(cmd, {mailbox::kQuery, 0, 0, 0, 0})) {
      return Form::QUERY;
    }
    if (is(cmd, {mailbox::kQuery, mailbox::kTriggerArgument, 0, 0, 0})) {
      return Form::TRIGGER;
    }
    if (cmd.size() == 9 && cmd[0] == mailbox::kWrite) {
      return Form::WRITE;
    }
    if (cmd.size() == 5 && cmd[0] == mailbox::kRead) {
      return Form::READ;
    }
    return Form::UNKNOWN;
  }

  void checkForm(Form form, const Bytes& reply) const {
    switch (form) {
      case Form::START:
        require(is(reply, {mailbox::kStart, mailbox::kStart}), "a bad answer to the start");
        break;
      case Form::QUERY: {
        const std::uint32_t a = lock_.config().startAddress;
        require(is(reply, {mailbox::kQuery, static_cast<std::uint8_t>(a >> 24),
                           static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                           static_cast<std::uint8_t>(a), mailbox::kQuery}),
                "a bad answer to the address query");
        break;
      }
      case Form::TRIGGER:
        require(isFramed(reply, mailbox::kQuery), "a bad answer to the trigger");
        break;
      case Form::WRITE:
        require(is(reply, {mailbox::kWrite, mailbox::kWrite}), "a bad answer to a write");
        break;
      case Form::READ:
        require(isFramed(reply, mailbox::kRead), "a bad answer to a read");
        break;
      case Form::UNKNOWN:
        require(reply.empty(), "an answer to a command the tag does not know");
        break;
    }
  }

  void checkRequests() {
    for (const sim::FrameRecord& r : lock_.frames()) {
      const bool accepted = sim::status::accepted(r.status);
      require(accepted || (r.status >= sim::status::kMalformed &&
                           r.status <= sim::status::kUnknownFunction),
              "a request ended with a status that is neither acceptance nor a refusal");
      require(!accepted || r.commandByte != sim::function::kFrame || r.request,
              "a frame accepted without a request the lock understood");
    }
    lock_.clearTrace();
  }

  SimulatedLock& lock_;
  const Faults faults_;
  std::optional<LockState> stateWhenLeft_;
};

// The states whose file round trip has been checked. The round trip is a function of the state
// alone, and most inputs end in a state an earlier one ended in (their operations leave the state
// the configuration made), so each distinct state goes through the file once. States are known by
// a 64-bit digest of every field: two different states sharing one is a chance of one in 2^64 per
// pair. The table lives in static storage, so that keeping a state allocates nothing (an input
// that allocates more than it frees is run again by the fuzzer's leak detection); it forgets
// everything when three quarters full.
class CheckedStates {
 public:
  // Whether `s` is new; it is known from now on.
  bool insert(const LockState& s) {
    const std::uint64_t d = digest(s) | 1;  // 0 marks a free slot
    std::size_t at = d & (kSlots - 1);
    while (slots_[at] != 0) {
      if (slots_[at] == d) {
        return false;
      }
      at = (at + 1) & (kSlots - 1);
    }
    if (used_ == kSlots / 4 * 3) {
      slots_.fill(0);
      used_ = 0;
      at = d & (kSlots - 1);
    }
    slots_[at] = d;
    ++used_;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 16;

  // FNV-1a over every field, lengths included, then a final mix of the high bits into the low
  // ones that index the table.
  static std::uint64_t digest(const LockState& s) {
    std::uint64_t h = 0xcbf29ce484222325u;
    const auto mix = [&h](std::uint64_t v) {
      for (int i = 0; i < 8; ++i) {
        h = (h ^ (v & 0xFF)) * 0x100000001b3u;
        v >>= 8;
      }
    };
    const auto mixBytes = [&mix](const auto& bytes) {
      mix(bytes.size());
      for (const auto b : bytes) {
        mix(static_cast<std::uint8_t>(b));
      }
    };
    mix(s.id);
    mix(std::uint64_t{s.isNew} << 1 | std::uint64_t{s.locked});
    mixBytes(s.key);
    mixBytes(s.supervisorKey);
    mix(s.firmwareVersion);
    const sim::MotorParameters& m = s.motor;
    mix(std::uint64_t{m.method} << 48 | std::uint64_t{m.clampingVoltage} << 32 |
        std::uint64_t{m.voltageP1} << 16 | m.voltageP2);
    mix(std::uint64_t{m.timerP1} << 48 | std::uint64_t{m.timerP2} << 32 |
        std::uint64_t{m.singleP1} << 16 | m.totalMotorRuntime);
    for (const std::uint32_t w : s.customData) {
      mix(w);
    }
    mix(s.log.size());
    for (const sim::LogEntry& e : s.log) {
      mix(e.time);
      mixBytes(e.user);
      mix(e.operation);
    }
    return h ^ (h >> 29) ^ (h >> 47);
  }

  std::array<std::uint64_t, kSlots> slots_{};
  std::size_t used_ = 0;
};

void checkStateFile(const LockState& s) {
  static CheckedStates checked;
  if (checked.insert(s)) {
    require(sim::stateFromJson(sim::stateToJson(s)) == s, "the state does not survive its file");
  }
}

// The whole input runs in one coroutine, on one run of the shared io_context.
asio::awaitable<void> fuzzOne(Input& in) {
  Faults faults;
  const LockConfig config = configFrom(in, faults);
  SimulatedLock lock(config);
  lock.setFaults(faults);
  lock.setTracing(true);
  Driver driver(lock, faults);
  const std::uint32_t start = config.startAddress;

  for (std::size_t op = 0; op < kMaxOperations && !in.empty(); ++op) {
    switch (in.byte() % 8) {
      case 0:
        co_await driver.exchange(in.bytes(in.byte() % 12));
        break;
      case 1:
        co_await driver.exchange({mailbox::kStart, mailbox::kStartArgument});
        break;
      case 2:
        co_await driver.exchange({mailbox::kQuery, 0, 0, 0, 0});
        break;
      case 3: {
        const std::uint8_t i = in.byte();
        const std::uint32_t address = i == 0xFF ? in.word() : start + 4u * i;
        co_await driver.write(address, in.word());
        break;
      }
      case 4:
        co_await driver.exchange({mailbox::kQuery, mailbox::kTriggerArgument, 0, 0, 0});
        break;
      case 5:
        co_await driver.exchange(addressed(mailbox::kRead, start + 4u * (in.byte() % 16)));
        break;
      case 6: {
        // Mostly frames; now and then one of the lock's functions or an unknown one.
        const std::uint8_t c = in.byte();
        const std::uint8_t cc = c < 0xC0 ? 0 : c < 0xE0 ? 4 : c < 0xF0 ? 12 : c;
        Words words(in.byte() % 16);
        for (auto& w : words) {
          w = in.word();
        }
        co_await driver.request(cc, std::move(words));
        break;
      }
      default: {
        // A frame enciphered under the lock's key or the supervisor key, as the kit sends them;
        // now and then with a length word of the fuzzer's own.
        const std::uint8_t how = in.byte();
        Bytes key;
        lock.inspectState(
            [&key, how](const LockState& s) { key = (how & 1) != 0 ? s.supervisorKey : s.key; });
        const std::size_t k = std::size_t{4} * (1 + (how >> 1) % 3u);
        Words frame{(how & 0x80) != 0 ? in.word()
                                      : static_cast<std::uint32_t>(4 * k) << 16 | 0x8001};
        for (std::size_t i = 0; i < k; ++i) {
          frame.push_back(in.word());
        }
        co_await driver.request(0, AESUtil::encryptUInt(frame, 1, static_cast<std::int32_t>(k), key,
                                                        AESUtil::zeroIv()));
        break;
      }
    }
    driver.checkState();
  }

  lock.inspectState(checkStateFile);
}

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::Input in(data, size);
  tavrix::fuzz::runToEnd(tavrix::fuzz::fuzzOne(in));
  return 0;
}
