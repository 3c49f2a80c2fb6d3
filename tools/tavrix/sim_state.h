#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "tavrix/sim/lock_state.h"
#include "tavrix/sim/state_file.h"

namespace tavrix::cli {

// The simulated lock's lasting state as one run found it.
struct SimState {
  std::filesystem::path path;
  sim::LockState state;  // from the file, or a new lock's when there is no file yet
  bool existed = false;
  // Held from the load to the save: another tavrix on the same file waits for its turn.
  std::shared_ptr<sim::StateFileLock> lock;
};

// Takes the file's lock (saying on stderr when another program holds it), then reads it.
// Throws UsageError when the file exists but is not a whole, valid state, or is a folder; the
// file is then left exactly as it is. Throws std::runtime_error naming the file and the reason
// when it cannot be read.
SimState loadSimState(const std::filesystem::path& path);

// Saves `now` when it differs from what was loaded (or `force`), atomically (a new file renamed
// over the old one), creating the directory if needed. Throws on failure.
void saveSimState(const SimState& loaded, const sim::LockState& now, bool force = false);

// The state as `tavrix sim show` prints it.
nlohmann::json stateJson(const sim::LockState& s);

}  // namespace tavrix::cli
