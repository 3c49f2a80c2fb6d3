#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tavrix/events.h"
#include "tools/tavrix/exit_code.h"
#include "tools/tavrix/wire_notes.h"

namespace tavrix::cli {

// How the tool talks to the user.
enum class DisplayMode {
  TERMINAL,  // progress bars redrawn in place
  LINES,     // one plain line per report (stdout is not a terminal)
  JSON,      // nothing but one JSON object on stdout, at the end
  QUIET,     // only the values read, and errors
};

// The final outcome of a command.
struct Summary {
  std::string command;
  ExitCode code = ExitCode::OK;
  std::string message;                               // what happened, in English
  nlohmann::json values = nlohmann::json::object();  // what was read, for --json
  std::string text;                                  // the values for a person; may be empty
};

// Prints the reports of a run as they arrive, the wire trace on stderr, and the outcome. Used by
// the main thread only.
class Display {
 public:
  Display(DisplayMode mode, bool trace);

  DisplayMode mode() const { return mode_; }

  // Any event of a run; trace events go to stderr when tracing, the rest are reports.
  void event(const Event& e);
  // While the scan waits for a lock: a line on a terminal that the first report replaces.
  void waiting(const std::string& text);
  // Prints the outcome and returns the exit code.
  int finish(const Summary& s);

 private:
  void report(const Event& e);
  void traceLine(const std::string& text);
  // A line of its own, after closing any bar being redrawn.
  void line(const std::string& text);
  void bar(const std::string& label, long percent);
  void closeBar();
  std::string takeSheet();

  const DisplayMode mode_;
  const bool trace_;
  WireNotes notes_;
  nlohmann::json reports_ = nlohmann::json::array();
  std::optional<std::string> barLabel_;  // the bar on the current line, if any
  std::string sheet_;                    // sheet text not yet shown beside a report
  std::string barSheet_;                 // the sheet text shown beside the current bar
  std::string ctrlWord_;                 // "Unlock" or "Lock"
  nlohmann::json lock_;
  bool lostShown_ = false;
  bool transient_ = false;  // the current line is to be erased, not kept  // later failed exchanges
                            // only repeat the first                  // the lock found, for --json
};

}  // namespace tavrix::cli
