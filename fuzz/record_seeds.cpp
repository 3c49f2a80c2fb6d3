// Writes the fuzz targets' seed corpora from real runs of the kit against the simulated lock:
// every command and every task kind, each turned into the input that makes the target's
// scripted tag answer exactly as the lock did; the raw commands of those runs for the lock
// itself; state files the lock saved; and the log names it kept.
//
//   fuzz_record_seeds <corpus directory>     (writes <dir>/<target>/<seed>)
#include <any>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tavrix/protocol/device_manager.h"
#include "tavrix/protocol/platform_clock.h"
#include "tavrix/protocol/random_source.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/sim/state_file.h"
#include "tavrix/taglink/mailbox_frames.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/maintenance_tasks.h"
#include "tavrix/workflow/nfc_helper.h"

namespace tavrix::fuzz {
namespace {

using sim::LockConfig;
using sim::RawExchange;
using sim::SimulatedLock;

constexpr std::uint32_t kStart = 0x1000;

// Reads hex pairs spaced three characters apart: for "0A 1B" it takes "0A" at 0 and "1B" at 3,
// then stops at 6, giving {0x0A, 0x1B}. The i + 1 < size test drops a lone trailing character, and
// an empty string gives no bytes; std::stoul throws on a pair that is not hex.
Bytes fromHex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Big-endian word from the four bytes at i..i+3, so the caller must leave four bytes there.
// script() calls it at 1 on six-byte answers, which takes bytes 1 to 4.
std::uint32_t wordAt(const Bytes& b, std::size_t i) {
  return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 | std::uint32_t{b[i + 2]} << 8 |
         std::uint32_t{b[i + 3]};
}

// Builds one fuzz input by appending. Every method returns *this so calls chain, and multi-byte
// values go high byte first.
class Seed {
 public:
  Seed& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Seed& word(std::uint32_t w) {
    // Shifts 24, 16, 8 and 0 emit the word high byte first: 0x01ABCDEF becomes 01 AB CD EF.
    for (int shift = 24; shift >= 0; shift -= 8) {
      byte(static_cast<std::uint8_t>(w >> shift));
    }
    return *this;
  }
  Seed& half(std::uint16_t h) {
    return byte(static_cast<std::uint8_t>(h >> 8)).byte(static_cast<std::uint8_t>(h));
  }
  Seed& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // A length byte, then the characters: "anna" gives 04 followed by the four letters.
  Seed& text(const std::string& t) {
    return byte(static_cast<std::uint8_t>(t.size())).raw({t.begin(), t.end()});
  }
  // A zero byte goes ahead of the key's bytes.
  Seed& key(const Bytes& k) { return byte(0).raw(k); }

  // The scripted tag's part: every exchange served as the lock served it, each trigger followed
  // by the answer words the kit then read; failed exchanges fail the same way.
  Seed& script(const std::vector<RawExchange>& trace) {
    // One entry per traced exchange. A raised exchange writes 0xF0 and an empty answer writes
    // 0xF4; any other exchange writes 0x00. After a trigger it also writes the words read after
    // it.
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (trace[i].raised) {
        byte(0xF0);
        continue;
      }
      if (trace[i].answer.empty()) {
        byte(0xF4);
        continue;
      }
      byte(0x00);
      // A trigger is exactly the five-byte command kQuery, kTriggerArgument, 0, 0, 0.
      if (fromHex(trace[i].command) == Bytes{mailbox::kQuery, mailbox::kTriggerArgument, 0, 0, 0}) {
        Words read;
        // Collects words from the exchanges that follow, up to 19. It stops at the first one that
        // is not a five-byte kRead with a six-byte answer. Those exchanges are still encoded in
        // their own turn of the outer loop, each with its own 0x00.
        for (std::size_t j = i + 1; j < trace.size() && read.size() < 19; ++j) {
          const Bytes cmd = fromHex(trace[j].command);
          const Bytes answer = fromHex(trace[j].answer);
          if (cmd.size() != 5 || cmd[0] != mailbox::kRead || answer.size() != 6) {
            break;
          }
          read.push_back(wordAt(answer, 1));
        }
        // A zero byte, then the word count, then the words themselves.
        byte(0).byte(static_cast<std::uint8_t>(read.size()));
        for (std::uint32_t w : read) {
          word(w);
        }
      }
    }
    return *this;
  }

  // The simulated lock's part: each raw command as it was sent.
  Seed& rawCommands(const std::vector<RawExchange>& trace) {
    // Each command becomes 0x00, its length byte, then its bytes, in trace order.
    for (const RawExchange& e : trace) {
      const Bytes cmd = fromHex(e.command);
      byte(0).byte(static_cast<std::uint8_t>(cmd.size())).raw(cmd);
    }
    return *this;
  }

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Writes each seed to <dir>/<target>/<name>, creating the target directory as needed, and prints
// the seed's size.
class Writer {
 public:
  explicit Writer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const auto dir = dir_ / target;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
  }
  // Text seeds are stored as their raw characters.
  void write(const std::string& target, const std::string& name, const std::string& text) {
    write(target, name, Bytes(text.begin(), text.end()));
  }

 private:
  std::filesystem::path dir_;
};

// The session key comes from the config's password padded by toFixed16 and from a DeviceInfo built
// from its id and isNew.
Bytes sessionKey(const LockConfig& c) {
  return DeviceManager::enc(DeviceManager::toFixed16(c.password), DeviceInfo(c.id, c.isNew));
}

// A default config with three log entries. The user names hold non-ASCII bytes, and the last one
// ends in a 0xFF byte, which valid UTF-8 never contains.
LockConfig withLog() {
  LockConfig c;
  c.log = {{1700000000, "anna", 1},
           {1700000100, "zo\xC3\xAB", 2},
           {1700000200, "\xF0\x9F\x94\x92 \xFF", 9}};
  return c;
}

// A contact with the lock: mailbox opened and, when `user` is set, a user selected. Only what
// follows is traced.
Device contact(SimulatedLock& lock, std::optional<UserType> user) {
  const Device d = *runToEnd(DeviceManager::init(lock)).value();
  if (user) {
    runToEnd(DeviceManager::select(lock, d, *user));
  }
  lock.clearTrace();
  lock.setTracing(true);
  return d;
}

// A command seed is the command number, kStart, the arguments as the target reads them, and then
// the scripted answers from the trace.
void commandSeeds(Writer& w) {
  auto seed = [&w](const std::string& name, std::uint8_t command, const Seed& args,
                   const std::vector<RawExchange>& trace) {
    Seed s;
    s.byte(command).word(kStart).raw(args.bytes()).script(trace);
    w.write("commands", name, s.bytes());
  };
  // Every raw command of a contact, from the start on, for the lock's own target.
  auto lockSeed = [&w](const std::string& name, const LockConfig& config,
                       const std::function<void(SimulatedLock&, Device)>& commands) {
    SimulatedLock lock(config);
    lock.setTracing(true);
    const Device d = *runToEnd(DeviceManager::init(lock)).value();
    commands(lock, d);
    Seed s;
    // A config with a log starts the seed with 0x04 and the entry count; one with no log starts it
    // with a single 0.
    if (!config.log.empty()) {
      s.byte(0x04).byte(static_cast<std::uint8_t>(config.log.size()));
      for (const auto& e : config.log) {
        // Each 64-bit time is split into a high and a low word. For 1700000000 the high word is 0,
        // because the value is below 2^32.
        s.word(static_cast<std::uint32_t>(e.time >> 32))
            .word(static_cast<std::uint32_t>(e.time))
            .text(e.user)
            .byte(e.operation);
      }
    } else {
      s.byte(0);
    }
    w.write("sim_lock", name, s.rawCommands(lock.rawTrace()).bytes());
  };

  const LockConfig plain;
  const Bytes key = sessionKey(plain);
  // The supervisor key is just the supervisor secret padded by toFixed16, with no enc step.
  const Bytes sKey = DeviceManager::toFixed16(plain.supervisorSecret);

  {
    // Tracing is on before init, so this seed scripts init's own exchanges; the seeds made through
    // contact() leave init out.
    SimulatedLock lock;
    lock.setTracing(true);
    runToEnd(DeviceManager::init(lock));
    seed("init", 0, {}, lock.rawTrace());
  }
  // Runs one call after contact() and turns only that call's trace into a seed. The args seed
  // spells out the same arguments the lambda passes.
  auto simple = [&](const std::string& name, std::uint8_t command, const Seed& args,
                    std::optional<UserType> user, const LockConfig& config,
                    const std::function<asio::awaitable<void>(SimulatedLock&, Device)>& run) {
    SimulatedLock lock(config);
    const Device d = contact(lock, user);
    runToEnd(run(lock, d));
    seed(name, command, args, lock.rawTrace());
  };
  // Awaits any awaitable and drops its result, so calls with different result types fit the
  // awaitable<void> that simple takes.
  auto discard = []<class T>(asio::awaitable<T> aw) -> asio::awaitable<void> {
    co_await std::move(aw);
  };

  simple("getRssi", 1, {}, std::nullopt, plain,
         [&](SimulatedLock& l, Device d) { return discard(DeviceManager::getRssi(l, d)); });
  simple("getInfo", 2, {}, std::nullopt, plain,
         [&](SimulatedLock& l, Device d) { return discard(DeviceManager::getInfo(l, d)); });
  simple("select", 3, Seed().byte(1), std::nullopt, plain, [&](SimulatedLock& l, Device d) {
    return discard(DeviceManager::select(l, d, UserType::SUPERVISOR));
  });
  simple("getVersion", 4, Seed().key(key), UserType::NORMAL, plain,
         [&](SimulatedLock& l, Device d) { return discard(DeviceManager::getVersion(l, d, key)); });
  simple("getChargeLevel", 5, Seed().key(key), UserType::NORMAL, plain,
         [&](SimulatedLock& l, Device d) {
           return discard(DeviceManager::getChargeLevel(l, d, key));
         });
  simple("control", 6, Seed().key(key).byte(1), UserType::NORMAL, plain,
         [&](SimulatedLock& l, Device d) {
           return discard(DeviceManager::control(l, d, key, Ctrl::UNLOCK));
         });
  {
    // The LOCK command and three progress reads run first, then the trace is cleared, so this seed
    // holds only the fourth progress read.
    SimulatedLock lock;
    const Device d = contact(lock, UserType::NORMAL);
    runToEnd(DeviceManager::control(lock, d, key, Ctrl::LOCK));
    for (int i = 0; i < 3; ++i) {
      runToEnd(DeviceManager::getControlProgress(lock, d, key));
    }
    lock.clearTrace();
    runToEnd(DeviceManager::getControlProgress(lock, d, key));
    seed("getControlProgress", 7, Seed().key(key), lock.rawTrace());
  }
  {
    // The arguments are the device id as high and low words, the byte 1, then the new key and the
    // supervisor key, each key led by a zero byte.
    const DeviceInfo info(plain.id, plain.isNew);
    const Bytes newKey = DeviceManager::enc(DeviceManager::toFixed16("new password"), info);
    simple("setKey", 8,
           Seed()
               .word(static_cast<std::uint32_t>(info.id() >> 32))
               .word(static_cast<std::uint32_t>(info.id()))
               .byte(1)
               .key(newKey)
               .key(sKey),
           UserType::SUPERVISOR, plain, [&](SimulatedLock& l, Device d) {
             return discard(DeviceManager::setKey(l, d, info, newKey, sKey));
           });
  }
  // One seed per each of the first three Met constants, named after the method. The byte m is that
  // constant's index, and 1200, 300 and 40 are written as halves matching the Parameters.
  for (std::uint8_t m = 0; m < 3; ++m) {
    const Met method = constants<Met>()[m].constant;
    const Parameters p(method, CV::MEDIUM, 1200, 300, 40);
    simple("setParameters-" + std::string(name(method)), 9,
           Seed().key(key).byte(m).byte(1).half(1200).half(300).half(40), UserType::NORMAL, plain,
           [&](SimulatedLock& l, Device d) {
             return discard(DeviceManager::setParameters(l, d, key, p));
           });
  }
  {
    const LockConfig logged = withLog();
    simple("getLog", 10, Seed().key(sessionKey(logged)), UserType::NORMAL, logged,
           [&](SimulatedLock& l, Device d) {
             return discard(DeviceManager::getLog(l, d, sessionKey(logged)));
           });
  }
  {
    // Fifteen words: 1, then 0x00000000 through 0x0D0D0D0D in steps of 0x01010101. The arguments
    // are function 4, count 15, the words, and 16.
    Words data{1};
    for (std::uint32_t i = 0; i < 14; ++i) {
      data.push_back(0x01010101u * i);
    }
    Seed args;
    args.byte(4).byte(static_cast<std::uint8_t>(data.size()));
    for (std::uint32_t x : data) {
      args.word(x);
    }
    args.byte(16);
    simple("call-customData", 11, args, std::nullopt, plain, [&](SimulatedLock& l, Device d) {
      return discard(DeviceManager::call(l, d, 4, data, 16));
    });
    // Function 12 with the single word 0 and 1 as its last argument.
    simple(
        "call-rssi", 11, Seed().byte(12).byte(1).word(0).byte(1), std::nullopt, plain,
        [&](SimulatedLock& l, Device d) { return discard(DeviceManager::call(l, d, 12, {0}, 1)); });
  }
  {
    // Two frames of three words each, written as a frame count, then each frame's size and words,
    // then 4 and 1. The check lambda always returns true.
    const std::vector<Words> frames{{0x00080001, 0x1234, 0x09080005},
                                    {0x00080001, 0x5678, 0x03010030}};
    Seed args;
    args.byte(2);
    for (const Words& f : frames) {
      args.byte(static_cast<std::uint8_t>(f.size()));
      for (std::uint32_t x : f) {
        args.word(x);
      }
    }
    args.byte(4).byte(1);
    simple("transAndCheckResult", 12, args, std::nullopt, plain, [&](SimulatedLock& l, Device d) {
      return discard(DeviceManager::transAndCheckResult(
          l, d, frames, 4, [](const Words&, std::int32_t) { return true; }));
    });
  }

  // Whole contacts for the lock itself.
  lockSeed("version", plain, [&](SimulatedLock& l, Device d) {
    runToEnd(DeviceManager::select(l, d, UserType::NORMAL));
    runToEnd(DeviceManager::getVersion(l, d, key));
  });
  // Tracing covers the whole contact from init: read calls, selection, charge, unlock, and four
  // progress reads in that order.
  lockSeed("unlock", plain, [&](SimulatedLock& l, Device d) {
    runToEnd(DeviceManager::getRssi(l, d));
    runToEnd(DeviceManager::getInfo(l, d));
    runToEnd(DeviceManager::select(l, d, UserType::NORMAL));
    runToEnd(DeviceManager::getChargeLevel(l, d, key));
    runToEnd(DeviceManager::control(l, d, key, Ctrl::UNLOCK));
    for (int i = 0; i < 4; ++i) {
      runToEnd(DeviceManager::getControlProgress(l, d, key));
    }
  });
  lockSeed("keyChange", plain, [&](SimulatedLock& l, Device d) {
    runToEnd(DeviceManager::select(l, d, UserType::SUPERVISOR));
    const DeviceInfo info(plain.id, plain.isNew);
    runToEnd(DeviceManager::setKey(
        l, d, info, DeviceManager::enc(DeviceManager::toFixed16("new"), info), sKey));
  });
  lockSeed("parametersAndCustomData", plain, [&](SimulatedLock& l, Device d) {
    runToEnd(DeviceManager::select(l, d, UserType::NORMAL));
    runToEnd(
        DeviceManager::setParameters(l, d, key, Parameters(Met::VOLTAGE, CV::HIGH, 900, 12, 34)));
    runToEnd(
        DeviceManager::call(l, d, 4, {1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 16));
  });
  {
    const LockConfig logged = withLog();
    lockSeed("log", logged, [&](SimulatedLock& l, Device d) {
      runToEnd(DeviceManager::select(l, d, UserType::NORMAL));
      runToEnd(DeviceManager::getLog(l, d, sessionKey(logged)));
    });
  }
  // The lock's target also writes requests itself: a selection in clear, then a keyed read of
  // the firmware version enciphered by the target under the lock's key.
  {
    Seed s;
    s.byte(0).byte(1);  // start
    s.byte(6).byte(0).byte(4).word(0x000C0001).word(0x1111).word(0x83011900).word(0x01ABCDEF);
    s.byte(7).byte(0).word(0x2222).word(0x07040001).word(0x3333).word(0x4444);
    s.byte(6).byte(0xC0).byte(1).word(2);  // custom data read
    w.write("sim_lock", "structured", s.bytes());
  }
}

// An NFCHelper whose tag is the simulated lock itself. getNFCTag wraps lock_ with the aliasing
// constructor and an empty owner, so the pointer never deletes the lock, and the lock must outlive
// the engine's use of it.
class SeedEngine : public NFCHelper {
 public:
  explicit SeedEngine(SimulatedLock& lock)
      : NFCHelper(std::make_shared<Quiet>(),
                  [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; }),
        lock_(lock) {}
  asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any&) override {
    co_return std::shared_ptr<NFCTag>(std::shared_ptr<void>(), &lock_);
  }

 private:
  struct Quiet : NFCCallbacks {
    void onDiscovered(DeviceInfo, std::optional<std::uint32_t>) override {}
    void onFinished() override {}
  };
  SimulatedLock& lock_;
};

// An engine seed is a header (kind, three zero bytes, password text, user byte), then the task's
// arguments, then kStart and the script of the lock's answers.
void engineSeeds(Writer& w) {
  const LockConfig plain;
  const std::string password = plain.password;
  // kind, when (before the run), exchange, no mischief, password, user; then the task's own.
  auto run = [&](const std::string& name, std::uint8_t kind, std::uint8_t user, const Seed& args,
                 std::shared_ptr<const CommonTask> task, const LockConfig& config,
                 std::optional<std::uint64_t> leaveAt = std::nullopt) {
    SimulatedLock lock(config);
    // Only a run given leaveAt gets a fault: the field is left at that point, in EMPTY_ANSWER
    // mode.
    if (leaveAt) {
      sim::Faults f;
      f.leaveFieldAt = leaveAt;
      f.leaveMode = sim::LeaveMode::EMPTY_ANSWER;
      lock.setFaults(f);
    }
    lock.setTracing(true);
    SeedEngine engine(lock);
    engine.setTask(std::move(task));
    runToEnd(engine.process(std::any{}));
    Seed s;
    s.byte(kind)
        .byte(0)
        .byte(0)
        .byte(0)
        .text(config.password)
        .byte(user)
        .raw(args.bytes())
        .word(kStart)
        .script(lock.rawTrace());
    w.write("engine", name, s.bytes());
  };
  const auto n = UserType::NORMAL;
  run("control", 0, 1, Seed().byte(1).byte(0),
      std::make_shared<const ControlTask>(password, n, Ctrl::UNLOCK, false,
                                          ControlTask::ChargeCallback{},
                                          ControlTask::ControlCallback{}),
      plain);
  run("setKey", 1, 2, Seed().text(plain.supervisorSecret),
      std::make_shared<const SetKeyTask>(password, UserType::SUPERVISOR, plain.supervisorSecret,
                                         ResultCallback{}),
      plain);
  run("setParameters", 2, 1, Seed().byte(2).byte(0).half(600).half(7).half(8),
      std::make_shared<const SetParametersTask>(
          password, n, Parameters(Met::TIMER, CV::LOW, 600, 7, 8), ResultCallback{}),
      plain);
  const LockConfig logged = withLog();
  run("getLog", 3, 1, {}, std::make_shared<const GetLogTask>(password, n, LogCallback{}), logged);
  run("getVersion", 4, 1, {}, std::make_shared<const GetVersionTask>(password, n, WordsCallback{}),
      plain);
  run("callFunction", 5, 1, Seed().byte(1).word(2).byte(4),
      std::make_shared<const CallFunctionTask>(password, n, Words{2}, 4, WordsCallback{}), plain);
  // Kind 7 runs with no task at all and a fault set at 60.
  run("noTask", 7, 1, {}, nullptr, plain, 60);
}

// Writes the fresh lock's state, then its state after a key change and a run of keyed commands.
// Each log user name and the password are written as text seeds.
void stateAndTextSeeds(Writer& w) {
  const LockConfig logged = withLog();
  SimulatedLock lock(logged);
  w.write("state_file", "new", sim::stateToJson(lock.state()));
  const Device d = contact(lock, UserType::SUPERVISOR);
  const Bytes sKey = DeviceManager::toFixed16(logged.supervisorSecret);
  const DeviceInfo info(logged.id, logged.isNew);
  const Bytes newKey = DeviceManager::enc(DeviceManager::toFixed16("changed"), info);
  // From here on the keyed commands pass newKey, the key that setKey was given.
  runToEnd(DeviceManager::setKey(lock, d, info, newKey, sKey));
  runToEnd(DeviceManager::select(lock, d, UserType::NORMAL));
  runToEnd(
      DeviceManager::setParameters(lock, d, newKey, Parameters(Met::SINGLE, CV::HIGH, 5, 6, 0)));
  runToEnd(DeviceManager::call(lock, d, 4, {1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4}, 16));
  runToEnd(DeviceManager::control(lock, d, newKey, Ctrl::UNLOCK));
  for (int i = 0; i < 4; ++i) {
    runToEnd(DeviceManager::getControlProgress(lock, d, newKey));
  }
  w.write("state_file", "used", sim::stateToJson(lock.state()));

  // Names are taken from the state's log after all those commands, one numbered seed per entry.
  int i = 0;
  for (const sim::LogEntry& e : lock.state().log) {
    w.write("text", "logName" + std::to_string(i++), e.user);
  }
  w.write("text", "password", logged.password);
}

}  // namespace
}  // namespace tavrix::fuzz

int main(int argc, char** argv) {
  // Any argument count other than one directory exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  // The random source is seeded with 1 and the clock always returns 1700000000000, and both are
  // held in scope while every seed is written.
  tavrix::SeededRandom random(1);
  const tavrix::ScopedRandomSource scopedRandom(random);
  const tavrix::ScopedClock clock([] { return std::int64_t{1700000000000}; });
  tavrix::fuzz::Writer w(argv[1]);
  tavrix::fuzz::commandSeeds(w);
  tavrix::fuzz::engineSeeds(w);
  tavrix::fuzz::stateAndTextSeeds(w);
  return 0;
}
