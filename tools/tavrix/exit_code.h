#pragma once

#include <string_view>

namespace tavrix::cli {

// The process exit codes; scripts rely on them, so they never change meaning.
enum class ExitCode : int {
  OK = 0,
  INTERNAL = 1,      // something the tool itself could not do (write a file, ...)
  USAGE = 2,         // bad usage or bad input: nothing was sent
  REFUSED = 3,       // the lock refused: wrong password or secret
  FAILED = 4,        // a failed exchange, a lost tag, or the lock reported an error
  NO_LOCK = 5,       // no lock came within the time-out
  NO_READER = 6,     // no reader, or the device cannot be opened
  INTERRUPTED = 130  // Ctrl-C before the outcome was known
};

constexpr int code(ExitCode c) {
  return static_cast<int>(c);
}

// The outcome's name in JSON output.
constexpr std::string_view outcomeName(ExitCode c) {
  switch (c) {
    case ExitCode::OK:
      return "OK";
    case ExitCode::INTERNAL:
      return "INTERNAL";
    case ExitCode::USAGE:
      return "USAGE";
    case ExitCode::REFUSED:
      return "REFUSED";
    case ExitCode::FAILED:
      return "FAILED";
    case ExitCode::NO_LOCK:
      return "NO_LOCK";
    case ExitCode::NO_READER:
      return "NO_READER";
    case ExitCode::INTERRUPTED:
      return "INTERRUPTED";
  }
  return "INTERNAL";
}

}  // namespace tavrix::cli
