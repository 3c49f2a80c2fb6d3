// Arbitrary bytes as the simulated lock's state file. A load either takes a valid state, which
// the file gives back unchanged and which the lock then answers by, or fails with
// StateFileError and leaves the lock as it was; nothing else may escape.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tavrix/protocol/device_manager.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/sim/state_file.h"

namespace tavrix::fuzz {
namespace {

using sim::LockState;
using sim::SimulatedLock;
using sim::StateFileError;

// One file per fuzzing process, in memory where the system offers it, removed when the process
// ends.
std::filesystem::path scratchDirectory() {
  std::error_code ignored;
  const std::filesystem::path shm = "/dev/shm";
  return std::filesystem::is_directory(shm, ignored) ? shm : std::filesystem::temp_directory_path();
}

const std::filesystem::path& stateFile() {
  static const struct File {
    std::filesystem::path path =
        scratchDirectory() / ("tavrix-fuzz-state-" + std::to_string(::getpid()) + ".json");
    ~File() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } file;
  return file.path;
}

// A lock whose state differs from a fresh one everywhere a file could set it.
SimulatedLock& lock() {
  static SimulatedLock* const lock = [] {
    auto* l = new SimulatedLock();
    LockState s = l->state();
    s.isNew = false;
    s.locked = false;
    s.customData[3] = 0xC0FFEE;
    s.motor.method = 2;
    s.log.push_back({7, "before", 1});
    l->setState(s);
    return l;
  }();
  return *lock;
}

// The lock answers by the loaded state: its identity in clear, its firmware version under the
// loaded key.
void answersBy(SimulatedLock& l, const LockState& s) {
  const auto d = runToEnd(DeviceManager::init(l));
  require(d.isOk(), "no contact with a lock that loaded a state");
  const auto info = runToEnd(DeviceManager::getInfo(l, *d.value()));
  require(info == Outcome<DeviceInfo>::ok(DeviceInfo(s.id, s.isNew)),
          "the lock does not answer with the loaded identity");
  require(runToEnd(DeviceManager::select(l, *d.value(), UserType::NORMAL)) == Result::OK,
          "the lock refuses a user after a load");
  const auto version = runToEnd(DeviceManager::getVersion(l, *d.value(), s.key));
  const std::uint32_t v = s.firmwareVersion;
  require(version == Outcome<Words>::ok({v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF}),
          "the lock does not answer under the loaded key");
}

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrix::fuzz;
  {
    std::ofstream out(stateFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  SimulatedLock& l = lock();
  const LockState before = l.state();
  std::optional<LockState> loaded;
  try {
    l.loadState(stateFile());
    loaded = l.state();
  } catch (const StateFileError&) {
  } catch (...) {
    fail("a state file load failed with something other than StateFileError");
  }
  if (!loaded) {
    require(l.state() == before, "a failed load changed the lock");
    return 0;
  }
  require(!tavrix::sim::validate(*loaded), "a load took an invalid state");
  require(tavrix::sim::stateFromJson(tavrix::sim::stateToJson(*loaded)) == *loaded,
          "a loaded state does not survive saving");
  answersBy(l, *loaded);
  l.setState(before);
  return 0;
}
