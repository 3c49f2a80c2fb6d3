#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/workflow/common_task.h"
#include "tools/tavrix/display.h"
#include "tools/tavrix/inputs.h"
#include "tools/tavrix/reports.h"

namespace tavrix::cli {

// Where the lock is and how the run is shown; the common options of every lock command.
struct Options {
  std::optional<Device> device;     // a real reader; none: the simulated lock
  std::filesystem::path statePath;  // the simulated lock's state file
  std::chrono::milliseconds timeout{10000};
  bool trace = false;
  bool verbose = false;  // the reader library may speak too (libnfc's own log)
  // The simulated lock's trouble, to try the tool's failure paths.
  bool simAway = false;                     // no lock in the field
  std::optional<std::uint64_t> simLeaveAt;  // the lock leaves the field at this exchange
  std::chrono::milliseconds simLatency{0};  // each exchange takes this long
};

// One command's work on a lock.
struct Request {
  std::string command;
  // A host operation, handed to the kit's adapter before its scan opens. May throw
  // std::invalid_argument, which is bad input: nothing is sent then.
  std::function<void(IOSNFCHelper&)> hostOperation;
  // Otherwise the engine runs this task (nullptr: discovery only).
  std::function<std::shared_ptr<const CommonTask>(ReportSink)> task;
  // Puts what was read into the summary's text and files, once the command has succeeded.
  std::function<void(Summary&)> conclude;
};

// Runs one command on the lock: opens the reader (the simulated lock, whose state is loaded
// from and saved to its file, or a libnfc device), waits for a lock, shows every report, and
// ends the run properly however it goes. Returns the exit code. Throws UsageError for bad input
// found before anything was sent (a damaged state file, data the kit refuses).
int runOnLock(const Options& options, const Request& request, Display& display);

}  // namespace tavrix::cli
