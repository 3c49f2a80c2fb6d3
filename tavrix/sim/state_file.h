#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrix/sim/lock_state.h"

namespace tavrix::sim {

// A state file that cannot be read, parsed or trusted; the message says what is wrong.
class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file system refused: the file or its folder cannot be read or written (the message names
// the file and the system's reason). The file itself may be perfectly good.
class StateFileAccessError : public StateFileError {
 public:
  using StateFileError::StateFileError;
};

// An exclusive advisory lock (flock) on a state file, held from before it is read until after
// the changed state is saved, so that two programs sharing one file take turns instead of one
// undoing the other. The lock is taken on the folder holding the file (after following a
// symlink), so it works in read-only folders and leaves no files behind; programs using other
// state files of the same folder take turns too.
class StateFileLock {
 public:
  // Takes the lock, waiting for it when `wait`; `acquired()` says whether it was had.
  StateFileLock(const std::filesystem::path& path, bool wait);
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

  bool acquired() const { return acquired_; }
  // Waits for the lock when the constructor did not.
  void wait();

 private:
  int fd_ = -1;
  bool acquired_ = false;
};

// Where a state file's contents really live: `path`, or the file its symlinks end at.
std::filesystem::path stateFileTarget(const std::filesystem::path& path);

// The JSON form of a lock's state, marked with its format name and version.
std::string stateToJson(const LockState& state);

// Parses and checks a whole state; throws StateFileError for anything that is not a complete,
// valid state of this format and version.
LockState stateFromJson(std::string_view text);

// Writes a new file of a unique name in the same folder, flushes it to the disk and renames it
// over `path` (over a symlink's target), so a failed save leaves the old file whole. An existing
// file keeps its mode and owner; a new one is private to its owner (it holds the lock's keys).
// Throws StateFileAccessError naming the file and the reason when it cannot be written.
void writeStateFile(const std::filesystem::path& path, const LockState& state);
// Throws StateFileAccessError when the file cannot be read (a folder, no permission), and
// StateFileError when what it holds is not a whole, valid state.
LockState readStateFile(const std::filesystem::path& path);

}  // namespace tavrix::sim
