// Whole engine runs against a tag the fuzzer scripts, with a task of a kind the input picks,
// handed over at a moment it picks, and owners that get in the way (no tag, throwing callbacks,
// a second process() during the run, a task set from inside a callback). Whatever happens, the
// run must end with onFinished exactly once and last, leave the pending slot empty and release
// the run lock: a second run, against a tag that only ever answers identity requests, must be
// admitted and must find no task to run.
//
// Input: task kind, hand-over moment, mischief, password, user, the task's arguments, then the
// tag's script (see ScriptTag).
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/script_tag.h"
#include "tavrix/protocol/device_manager.h"
#include "tavrix/protocol/platform_clock.h"
#include "tavrix/protocol/random_source.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/maintenance_tasks.h"
#include "tavrix/workflow/nfc_helper.h"

namespace tavrix::fuzz {
namespace {

constexpr std::uint32_t kClear3Words = 0x00080001;
constexpr std::uint8_t kMeasureSignal = 12;
// Where the quiet tag of the second run keeps its mailbox: a lock's usual address.
constexpr std::uint32_t kQuietStart = 0x00001000;

enum class Event { DISCOVERED, TASK, FINISHED };

// Ways the owner gets in the way of a run.
struct Mischief {
  bool noTag = false;
  bool supplierThrows = false;
  bool discoveredThrows = false;
  bool taskCallbackThrows = false;
  bool finishedThrows = false;
  bool pauseThrows = false;
  bool nestedProcess = false;
  bool callbackSetsTask = false;
};

Mischief mischiefFrom(std::uint8_t b) {
  // Half of the runs go undisturbed.
  if (b < 0x80) {
    return {};
  }
  Mischief m;
  m.noTag = (b & 0x7F) == 0x7F;
  m.supplierThrows = (b & 0x7F) == 0x7E;
  m.discoveredThrows = (b & 0x03) == 0x01;
  m.taskCallbackThrows = (b & 0x0C) == 0x04;
  m.finishedThrows = (b & 0x30) == 0x10;
  m.pauseThrows = (b & 0x30) == 0x20;
  m.nestedProcess = (b & 0x40) != 0;
  m.callbackSetsTask = (b & 0x03) == 0x02;
  return m;
}

class Engine;

// Everything the owner's callbacks share.
struct Owner {
  std::vector<Event> events;
  Mischief mischief;
  Engine* engine = nullptr;
  std::shared_ptr<const CommonTask> spare;  // what a callback hands over mid-run
  std::function<void()> whenDiscovered;
  std::function<void()> whenAsked;

  std::size_t count(Event e) const {
    std::size_t n = 0;
    for (Event x : events) {
      n += x == e ? 1 : 0;
    }
    return n;
  }
  void taskReported();
};

class Callbacks : public NFCCallbacks {
 public:
  explicit Callbacks(Owner& owner) : owner_(owner) {}

  void onDiscovered(DeviceInfo, std::optional<std::uint32_t>) override {
    owner_.events.push_back(Event::DISCOVERED);
    if (owner_.whenDiscovered) {
      owner_.whenDiscovered();
    }
    if (owner_.mischief.discoveredThrows) {
      throw std::runtime_error("owner failed in onDiscovered");
    }
  }
  void onFinished() override {
    owner_.events.push_back(Event::FINISHED);
    if (owner_.mischief.finishedThrows) {
      throw std::runtime_error("owner failed in onFinished");
    }
  }

 private:
  Owner& owner_;
};

asio::awaitable<void> quickPause(const Owner* owner, std::chrono::milliseconds) {
  if (owner->mischief.pauseThrows) {
    throw std::runtime_error("pause failed");
  }
  co_return;
}

class Engine : public NFCHelper {
 public:
  explicit Engine(Owner& owner)
      : NFCHelper(std::make_shared<Callbacks>(owner),
                  [o = &owner](std::chrono::milliseconds d) { return quickPause(o, d); }),
        owner_(owner) {}

  asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any&) override {
    ++asked;
    if (owner_.whenAsked) {
      owner_.whenAsked();
    }
    if (owner_.mischief.nestedProcess) {
      const std::size_t events = owner_.events.size();
      co_await process(std::any{});
      require(asked == 1 && owner_.events.size() == events,
              "a second run was admitted while one was in progress");
    }
    if (owner_.mischief.supplierThrows) {
      throw std::runtime_error("no reader");
    }
    co_return owner_.mischief.noTag ? nullptr : tag;
  }

  std::shared_ptr<NFCTag> tag;
  std::size_t asked = 0;

 private:
  Owner& owner_;
};

void Owner::taskReported() {
  events.push_back(Event::TASK);
  if (mischief.callbackSetsTask && spare) {
    engine->setTask(spare);
  }
  if (mischief.taskCallbackThrows) {
    throw std::runtime_error("owner failed in a task callback");
  }
}

// A task that is none of the kit's kinds.
class ForeignTask final : public CommonTask {
 public:
  ForeignTask(std::string password, std::optional<UserType> userType, Owner& owner)
      : password_(std::move(password)), userType_(userType), owner_(owner) {}
  const std::string& password() const override { return password_; }
  std::optional<UserType> userType() const override { return userType_; }
  void onSelectError() const override { owner_.taskReported(); }

 private:
  std::string password_;
  std::optional<UserType> userType_;
  Owner& owner_;
};

template <class E>
E pick(Input& in) {
  const auto all = constants<E>();
  return all[in.byte() % all.size()].constant;
}

struct Made {
  explicit Made(std::shared_ptr<const CommonTask> t = nullptr,
                std::optional<std::string> s = std::nullopt, bool once = true)
      : task(std::move(t)), sKey(std::move(s)), reportsOnce(once) {}

  std::shared_ptr<const CommonTask> task;
  std::optional<std::string> sKey;  // a key change's authorising text
  bool reportsOnce;                 // every kind but ControlTask reports at most once
};

Made makeTask(std::uint8_t kind, Input& in, Owner& owner) {
  Owner* o = &owner;
  std::string password = in.text(40);
  const std::uint8_t u = in.byte();
  const std::optional<UserType> user =
      u == 0 ? std::nullopt
             : std::optional<UserType>((u & 1) != 0 ? UserType::NORMAL : UserType::SUPERVISOR);
  auto result = [o](Result) { o->taskReported(); };
  auto words = [o](Result, const std::optional<Words>&) { o->taskReported(); };
  switch (kind) {
    case 0: {
      const Ctrl ctrl = pick<Ctrl>(in);
      const bool ignoreProgress = (in.byte() & 1) != 0;
      return Made(std::make_shared<const ControlTask>(
                      std::move(password), user, ctrl, ignoreProgress,
                      [o](Result, std::optional<ChargeLevel>) { o->taskReported(); },
                      [o](Result, std::optional<ControlProgress>) { o->taskReported(); }),
                  std::nullopt, false);
    }
    case 1: {
      std::string sKey = in.text(24);
      return Made(std::make_shared<const SetKeyTask>(std::move(password), user, sKey, result),
                  sKey);
    }
    case 2: {
      const Met method = pick<Met>(in);
      const CV cv = pick<CV>(in);
      const std::uint16_t runtime = in.half();
      const std::uint16_t p1 = in.half();
      const std::uint16_t p2 = in.half();
      return Made(std::make_shared<const SetParametersTask>(
          std::move(password), user, Parameters(method, cv, runtime, p1, p2), result));
    }
    case 3:
      return Made(std::make_shared<const GetLogTask>(
          std::move(password), user,
          [o](Result, const std::optional<std::vector<DeviceLog>>&) { o->taskReported(); }));
    case 4:
      return Made(std::make_shared<const GetVersionTask>(std::move(password), user, words));
    case 5: {
      Words data(in.byte() % 20);
      for (auto& w : data) {
        w = in.word();
      }
      const std::uint8_t index = in.byte();
      return Made(std::make_shared<const CallFunctionTask>(std::move(password), user,
                                                           std::move(data), index, words));
    }
    case 6:
      return Made(std::make_shared<const ForeignTask>(std::move(password), user, owner));
    default:
      return Made();
  }
}

void runEngine(Engine& engine) {
  try {
    runToEnd(engine.process(std::any{}));
  } catch (...) {
    fail("process() threw");
  }
}

void fuzzOne(Input& in) {
  const std::uint8_t kind = in.byte() % 8;
  const std::uint8_t when = in.byte() % 5;
  const std::uint8_t at = in.byte();
  Owner owner;
  owner.mischief = mischiefFrom(in.byte());
  Engine engine(owner);
  owner.engine = &engine;
  owner.spare = std::make_shared<const GetVersionTask>("spare", UserType::NORMAL, WordsCallback{});
  const Made made = makeTask(kind, in, owner);

  const std::uint32_t start = in.word();
  auto tag = std::make_shared<ScriptTag>(in, start, false);
  // The lock's answers are enciphered under the key the engine derives from the identity it
  // last read, or under the authorising key during a key change.
  const std::string password = made.task ? made.task->password() : std::string();
  tag->identityAnswered = [t = tag.get(), password, sKey = made.sKey](std::uint64_t id) {
    const Bytes session =
        DeviceManager::enc(DeviceManager::toFixed16(password), DeviceInfo(id, false));
    t->keys = {sKey ? DeviceManager::toFixed16(*sKey) : session, session, id};
  };
  engine.tag = tag;

  const auto handOver = [&engine, task = made.task] { engine.setTask(task); };
  if (made.task) {
    switch (when) {
      case 0:
        handOver();
        break;
      case 1:
        owner.whenAsked = handOver;
        break;
      case 2:
        owner.whenDiscovered = handOver;
        break;
      case 3:
        tag->beforeExchange = [handOver, at](std::size_t n) {
          if (n == at) {
            handOver();
          }
        };
        break;
      default:
        break;
    }
  }

  runEngine(engine);
  require(engine.asked == 1, "a run must ask for its tag once");
  require(owner.count(Event::FINISHED) == 1, "onFinished must come exactly once per run");
  require(owner.events.back() == Event::FINISHED, "onFinished must come last");
  require(owner.count(Event::DISCOVERED) <= 1, "onDiscovered more than once in a run");
  require(!made.reportsOnce || owner.count(Event::TASK) <= 1, "a task reported more than once");

  // The second run: a quiet owner and a tag that serves the handshake, the identity reading and
  // the first word of the request after it, then leaves. Were a task still pending, the engine
  // would take it right after the identity reading and that request would select its user.
  owner.mischief = {};
  owner.whenAsked = nullptr;
  const std::size_t reports = owner.count(Event::TASK);
  static const std::vector<std::uint8_t> quiet(256, 0);
  Input quietInput(quiet.data(), quiet.size());
  auto idle = std::make_shared<ScriptTag>(quietInput, kQuietStart, false);
  std::optional<std::size_t> discoveredAt;  // requests the tag had seen by then
  owner.whenDiscovered = [&discoveredAt, t = idle.get()] { discoveredAt = t->frames().size(); };
  idle->beforeExchange = [&discoveredAt, &quietInput, t = idle.get()](std::size_t) {
    const auto& frames = t->frames();
    if (discoveredAt && frames.size() > *discoveredAt &&
        (frames.back().cc != 0 || !frames.back().words.empty())) {
      quietInput.end();
    }
  };
  engine.tag = idle;
  runEngine(engine);
  require(engine.asked == 2, "the run lock was not released: a second run was not admitted");
  require(owner.count(Event::FINISHED) == 2 && owner.events.back() == Event::FINISHED,
          "the second run must end with onFinished");
  require(owner.count(Event::TASK) == reports, "the second run reported for a task");
  for (const FrameSeen& f : idle->frames()) {
    require(f.cc == kMeasureSignal || (f.cc == 0 && !f.words.empty() && f.words[0] == kClear3Words),
            "a task was still pending after the run had ended");
  }
  require(discoveredAt && idle->frames().size() == *discoveredAt + 1,
          "the second run must read the identity and begin one request after it");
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
