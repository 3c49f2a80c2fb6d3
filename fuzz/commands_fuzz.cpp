// Every lock command and the raw mailbox call against a tag whose every exchange the fuzzer
// scripts. Whatever the tag does, a command must keep its contract: no exception but the
// invalid-argument one for a key of the wrong length (thrown before anything is sent), a value
// exactly when the result is OK, nothing sent after a failed exchange or a refused request, and
// on OK exactly the command's own exchanges.
//
// Input: command, mailbox address, the command's arguments, then the tag's script (see
// ScriptTag).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/script_tag.h"
#include "fuzz/utf8_reference.h"
#include "tavrix/protocol/device_manager.h"
#include "tavrix/protocol/platform_clock.h"
#include "tavrix/protocol/random_source.h"

namespace tavrix::fuzz {
namespace {

enum class Command : std::uint8_t {
  INIT,
  RSSI,
  INFO,
  SELECT,
  VERSION,
  CHARGE,
  CONTROL,
  PROGRESS,
  SET_KEY,
  SET_PARAMETERS,
  LOG,
  CALL,
  TRANS,
};
constexpr std::uint8_t kCommands = 13;

// One mailbox request of a command: command byte, words behind the header, answer words read,
// and whether its status word decides (transAndCheckResult) or is left alone (call).
struct Step {
  std::uint8_t cc = 0;
  std::size_t words = 0;
  std::size_t reads = 0;
  bool judged = true;
};

// What a command sends when every exchange goes through: the steps, then `repeat` once per
// access-log entry. Start and address query come on top for init.
struct Plan {
  std::vector<Step> steps;
  std::vector<Step> repeat;
  std::size_t handshake = 0;
  // Whether an answer can be rejected by the command itself (ERROR without a failed exchange).
  bool mayReject = false;

  std::size_t frames(std::size_t entries) const { return steps.size() + repeat.size() * entries; }
  // A request past the plan matches nothing.
  Step at(std::size_t i) const {
    if (i < steps.size()) {
      return steps[i];
    }
    if (repeat.empty()) {
      return {0, SIZE_MAX, SIZE_MAX, false};
    }
    return repeat[(i - steps.size()) % repeat.size()];
  }
  std::size_t exchanges(std::size_t entries) const {
    std::size_t n = handshake;
    for (std::size_t i = 0; i < frames(entries); ++i) {
      const Step s = at(i);
      n += 1 + s.words + 1 + s.reads;
    }
    return n;
  }
};

Step keyed(std::size_t words, std::size_t n) {
  return {0, words, n + 2, true};
}

// Mostly a proper key; now and then one of another length, which must be refused.
Bytes keyFrom(Input& in) {
  const std::uint8_t b = in.byte();
  return in.bytes(b < 0xF0 ? 16 : 2 * static_cast<std::size_t>(b - 0xF0));
}

template <class E>
E pick(Input& in) {
  const auto all = constants<E>();
  return all[in.byte() % all.size()].constant;
}

// Runs the command; a key of the wrong length must throw std::invalid_argument before anything
// is sent, and nothing else may throw.
template <class T>
std::optional<T> attempt(bool keysValid, const ScriptTag& tag,
                         const std::function<asio::awaitable<T>()>& command) {
  try {
    T out = runToEnd(command());
    require(keysValid, "a key of the wrong length was accepted");
    return out;
  } catch (const std::invalid_argument&) {
    require(!keysValid, "std::invalid_argument for proper arguments");
    require(tag.exchanges() == 0, "something was sent before a bad key was refused");
  } catch (...) {
    fail("a command threw");
  }
  return std::nullopt;
}

// The contract every command keeps, whatever the tag did.
void judge(const ScriptTag& tag, const Plan& plan, Result r, bool hasValue, std::size_t entries) {
  require(hasValue == (r == Result::OK), "a value must be present exactly when the result is OK");
  const auto& frames = tag.frames();
  if (r == Result::OK) {
    require(!tag.failed(), "OK although an exchange failed");
    require(tag.exchanges() == plan.exchanges(entries),
            "OK with other exchanges than the command's");
    require(frames.size() == plan.frames(entries), "OK with other requests than the command's");
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Step s = plan.at(i);
      const FrameSeen& f = frames[i];
      require(f.cc == s.cc && f.words.size() == s.words && f.reads == s.reads,
              "OK with a request of the wrong shape");
      require(!s.judged || (f.status && *f.status > 0xFFFF), "OK although a request was refused");
    }
    return;
  }
  if (plan.repeat.empty()) {
    require(tag.exchanges() <= plan.exchanges(0), "more exchanges than the command has");
  }
  if (r == Result::UNAUTHORIZED) {
    require(!tag.failed(), "UNAUTHORIZED for a failed exchange");
    require(!frames.empty(), "UNAUTHORIZED without a request");
    const Step s = plan.at(frames.size() - 1);
    const FrameSeen& last = frames.back();
    require(s.judged && last.status && *last.status <= 0xFFFF && last.reads == s.reads,
            "UNAUTHORIZED without a refusal");
  } else {
    require(tag.failed() || plan.mayReject, "ERROR although every exchange went through");
  }
}

template <class T>
void judge(const ScriptTag& tag, const Plan& plan, const Outcome<T>& o, std::size_t entries = 0) {
  judge(tag, plan, o.result(), o.value().has_value(), entries);
}

void judge(const ScriptTag& tag, const Plan& plan, Result r) {
  judge(tag, plan, r, r == Result::OK, 0);
}

void fuzzOne(Input& in) {
  const auto command = static_cast<Command>(in.byte() % kCommands);
  const std::uint32_t start = in.word();
  const Device d(start);
  ScriptTag tag(in, start, true);
  Plan plan;

  switch (command) {
    case Command::INIT: {
      plan.handshake = 2;
      const auto o = attempt<Outcome<Device>>(true, tag, [&] { return DeviceManager::init(tag); });
      judge(tag, plan, *o);
      break;
    }
    case Command::RSSI: {
      plan.steps = {{12, 1, 1, false}};
      plan.mayReject = true;  // a reading above 16 bits
      const auto o = attempt<Outcome<std::uint32_t>>(
          true, tag, [&] { return DeviceManager::getRssi(tag, d); });
      judge(tag, plan, *o);
      require(!o->isOk() || *o->value() <= 0xFFFF, "a signal reading above 16 bits");
      break;
    }
    case Command::INFO: {
      plan.steps = {keyed(3, 4), keyed(3, 4)};
      const auto o =
          attempt<Outcome<DeviceInfo>>(true, tag, [&] { return DeviceManager::getInfo(tag, d); });
      judge(tag, plan, *o);
      break;
    }
    case Command::SELECT: {
      const auto type = pick<UserType>(in);
      plan.steps = {keyed(4, 0)};
      const auto r =
          attempt<Result>(true, tag, [&] { return DeviceManager::select(tag, d, type); });
      judge(tag, plan, *r);
      break;
    }
    case Command::VERSION: {
      const Bytes key = keyFrom(in);
      tag.keys.answer = key;
      plan.steps = {keyed(5, 4)};
      const auto o = attempt<Outcome<Words>>(
          key.size() == 16, tag, [&] { return DeviceManager::getVersion(tag, d, key); });
      if (o) {
        judge(tag, plan, *o);
        if (o->isOk()) {
          require(o->value()->size() == 4, "a version of other than 4 parts");
          for (std::uint32_t part : *o->value()) {
            require(part <= 0xFF, "a version part above a byte");
          }
        }
      }
      break;
    }
    case Command::CHARGE: {
      const Bytes key = keyFrom(in);
      tag.keys.answer = key;
      plan.steps = {keyed(5, 4), keyed(5, 4)};
      const auto o = attempt<Outcome<ChargeLevel>>(
          key.size() == 16, tag, [&] { return DeviceManager::getChargeLevel(tag, d, key); });
      if (o) {
        judge(tag, plan, *o);
        if (o->isOk()) {
          require(o->value()->complete() == (o->value()->level() >= 100),
                  "charged must mean a level of 100 or more");
        }
      }
      break;
    }
    case Command::CONTROL: {
      const Bytes key = keyFrom(in);
      const auto ctrl = pick<Ctrl>(in);
      tag.keys.answer = key;
      plan.steps = {keyed(5, 0), keyed(5, 0), keyed(5, 0), keyed(5, 0)};
      const auto r = attempt<Result>(key.size() == 16, tag,
                                     [&] { return DeviceManager::control(tag, d, key, ctrl); });
      if (r) {
        judge(tag, plan, *r);
      }
      break;
    }
    case Command::PROGRESS: {
      const Bytes key = keyFrom(in);
      tag.keys.answer = key;
      plan.steps = {keyed(5, 4)};
      const auto o = attempt<Outcome<ControlProgress>>(
          key.size() == 16, tag, [&] { return DeviceManager::getControlProgress(tag, d, key); });
      if (o) {
        judge(tag, plan, *o);
        if (o->isOk()) {
          require(o->value()->complete() == (o->value()->progress() >= 100),
                  "finished must mean a progress of 100 or more");
        }
      }
      break;
    }
    case Command::SET_KEY: {
      const std::uint64_t id = std::uint64_t{in.word()} << 32 | in.word();
      const DeviceInfo info(id, (in.byte() & 1) != 0);
      const Bytes key = keyFrom(in);
      const Bytes sKey = keyFrom(in);
      tag.keys = {sKey, key, id};
      plan.steps = {keyed(5, 8), keyed(5, 8), keyed(9, 8), keyed(5, 8), keyed(5, 0)};
      plan.mayReject = true;  // a proof that does not hold
      const auto r = attempt<Result>(key.size() == 16 && sKey.size() == 16, tag, [&] {
        return DeviceManager::setKey(tag, d, info, key, sKey);
      });
      if (r) {
        judge(tag, plan, *r);
      }
      break;
    }
    case Command::SET_PARAMETERS: {
      const Bytes key = keyFrom(in);
      const auto method = pick<Met>(in);
      const auto cv = pick<CV>(in);
      const std::uint16_t runtime = in.half();
      const std::uint16_t p1 = in.half();
      const std::uint16_t p2 = in.half();
      const Parameters p(method, cv, runtime, p1, p2);
      tag.keys.answer = key;
      plan.steps.assign(method == Met::SINGLE ? 4 : 5, keyed(5, 0));
      const auto r = attempt<Result>(key.size() == 16, tag,
                                     [&] { return DeviceManager::setParameters(tag, d, key, p); });
      if (r) {
        judge(tag, plan, *r);
      }
      break;
    }
    case Command::LOG: {
      const Bytes key = keyFrom(in);
      tag.keys.answer = key;
      plan.steps = {keyed(5, 4)};
      plan.repeat.assign(4, keyed(5, 8));
      plan.mayReject = true;  // a name longer than its answer
      const auto o = attempt<Outcome<std::vector<DeviceLog>>>(
          key.size() == 16, tag, [&] { return DeviceManager::getLog(tag, d, key); });
      if (o) {
        judge(tag, plan, *o, o->isOk() ? o->value()->size() : 0);
        if (o->isOk()) {
          for (const DeviceLog& entry : *o->value()) {
            require(wellFormedUtf8(entry.username()), "a log name that is not well-formed UTF-8");
          }
        }
      }
      break;
    }
    case Command::CALL: {
      const std::uint8_t f = in.byte();
      Words words(in.byte() % 24);
      for (auto& w : words) {
        w = in.word();
      }
      // Now and then a count no mailbox holds: the script ends the reading.
      const std::uint8_t c = in.byte();
      const std::uint32_t readCount = c < 0xF0 ? c % 40 : in.word();
      plan.steps = {{f, words.size(), readCount, false}};
      const auto o = attempt<Outcome<Words>>(
          true, tag, [&] { return DeviceManager::call(tag, d, f, words, readCount); });
      judge(tag, plan, *o);
      require(!o->isOk() || o->value()->size() == readCount, "a call read back another count");
      break;
    }
    case Command::TRANS: {
      std::vector<Words> frames(in.byte() % 4);
      for (auto& frame : frames) {
        frame.resize(in.byte() % 10);
        for (auto& w : frame) {
          w = in.word();
        }
      }
      const auto n = static_cast<std::int8_t>(in.byte());
      const std::uint8_t mode = in.byte();
      // No parser, one that takes everything, or one that rejects one request's payload.
      const bool rejects = mode >= 0x80 && (mode & 3u) < frames.size();
      std::int32_t expected = 0;
      ResponseParser parser;
      if (mode != 0) {
        parser = [&expected, n, mode](const Words& payload, std::int32_t i) {
          require(i == expected++, "payloads handed over out of order");
          require(payload.size() == static_cast<std::size_t>(n), "a payload of the wrong size");
          return mode < 0x80 || i != static_cast<std::int32_t>(mode & 3u);
        };
      }
      for (const Words& frame : frames) {
        plan.steps.push_back({0, frame.size(), static_cast<std::size_t>(n < 0 ? 0 : n + 2), true});
      }
      plan.mayReject = rejects || n < 0;
      const auto r = attempt<Result>(
          true, tag, [&] { return DeviceManager::transAndCheckResult(tag, d, frames, n, parser); });
      judge(tag, plan, *r);
      if (frames.empty() || n < 0) {
        require(tag.exchanges() == 0, "sent although there was nothing to send or no room");
        require(*r == (frames.empty() ? Result::OK : Result::ERROR),
                "nothing to send is OK, no room for the status word an ERROR");
      }
      break;
    }
  }
}

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::SeededRandom random(1);
  const tavrix::ScopedRandomSource scopedRandom(random);
  const tavrix::ScopedClock clock([] { return std::int64_t{1700000000000}; });
  tavrix::fuzz::Input in(data, size);
  tavrix::fuzz::fuzzOne(in);
  return 0;
}
