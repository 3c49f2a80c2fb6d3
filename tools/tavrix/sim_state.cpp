/*
 * Loads, saves and prints the simulated lock's state file. loadSimState takes the file's lock
 * first, waiting if another program holds it, and returns the lock inside SimState so it stays
 * held until the caller drops it after saving. saveSimState compares the new state with the loaded
 * one and writes only on a change or when forced. stateJson flattens a state into the JSON that
 * tavrix sim show prints.
 */
#include "tools/tavrix/sim_state.h"

#include <iostream>
#include <system_error>

#include "tavrix/sim/lock_config.h"
#include "tavrix/sim/state_file.h"
#include "tools/tavrix/inputs.h"
#include "tools/tavrix/reports.h"

namespace tavrix::cli {

SimState loadSimState(const std::filesystem::path& path) {
  SimState s;
  s.path = path;
  // Trying without waiting first lets the user be told on stderr before the call blocks in wait().
  s.lock = std::make_shared<sim::StateFileLock>(path, /*wait=*/false);
  if (!s.lock->acquired()) {
    std::cerr << "tavrix: waiting for another program using " << path.string() << "...\n"
              << std::flush;
    s.lock->wait();
  }
  // These error_code overloads do not throw; on an error they return false.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw UsageError("state file " + path.string() + " is a folder; give a file's name to --state");
  }
  if (!std::filesystem::exists(path, ec)) {
    // With no file, the run starts from a new lock with the default config and existed stays
    // false. A run that leaves that state unchanged then writes nothing.
    s.state = sim::initialState(sim::LockConfig{});
    return s;
  }
  try {
    s.state = sim::readStateFile(path);
  } catch (const sim::StateFileAccessError& e) {
    throw std::runtime_error(e.what());
  } catch (const sim::StateFileError& e) {
    throw UsageError("state file " + path.string() + " is damaged: " + e.what() +
                     " (left as it is; 'tavrix sim reset' starts afresh)");
  }
  s.existed = true;
  return s;
}

void saveSimState(const SimState& loaded, const sim::LockState& now, bool force) {
  // An unchanged lock is not written: a run that changed nothing leaves the file (or its
  // absence) alone.
  if (!force && now == loaded.state) {
    return;
  }
  // The folder created is the parent of stateFileTarget(path), not of path itself.
  const std::filesystem::path target = sim::stateFileTarget(loaded.path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      throw std::runtime_error("Cannot create the folder " + target.parent_path().string() + ": " +
                               ec.message());
    }
  }
  sim::writeStateFile(loaded.path, now);
}

nlohmann::json stateJson(const sim::LockState& s) {
  nlohmann::json log = nlohmann::json::array();
  for (const sim::LogEntry& e : s.log) {
    // Operation values that Ctrl does not name are printed as the raw number.
    const auto ctrl = fromValue<Ctrl>(e.operation);
    log.push_back({{"time", e.time},
                   {"user", e.user},
                   {"operation", ctrl ? nlohmann::json(std::string(name(*ctrl)))
                                      : nlohmann::json(e.operation)}});
  }
  const sim::MotorParameters& m = s.motor;
  return {{"id", std::to_string(s.id)},
          {"idHex", idHex(s.id)},
          {"isNew", s.isNew},
          {"locked", s.locked},
          {"key", hexString(s.key)},
          {"supervisorKey", hexString(s.supervisorKey)},
          {"firmwareVersion", s.firmwareVersion},
          {"motor",
           {{"method", m.method},
            {"clampingVoltage", m.clampingVoltage},
            {"voltageP1", m.voltageP1},
            {"voltageP2", m.voltageP2},
            {"timerP1", m.timerP1},
            {"timerP2", m.timerP2},
            {"singleP1", m.singleP1},
            {"totalMotorRuntime", m.totalMotorRuntime}}},
          {"customData", hexString([&] {
             // Each 32-bit word is laid out big-endian. For example, 0x01020304 becomes bytes 01
             // 02 03 04, shown as "01020304".
             Bytes b;
             for (std::uint32_t w : s.customData) {
               for (int shift = 24; shift >= 0; shift -= 8) {
                 b.push_back(static_cast<std::uint8_t>(w >> shift));
               }
             }
             return b;
           }())},
          {"log", log}};
}

}  // namespace tavrix::cli
