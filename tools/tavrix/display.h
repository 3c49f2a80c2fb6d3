#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrix/values/bytes.h"
#include "tools/tavrix/events.h"
#include "tools/tavrix/exit_code.h"
#include "tools/tavrix/wire_notes.h"

namespace tavrix::cli {

// How the tool talks to the user.
// Results go to stdout, everything else (progress, status, diagnostics) to stderr.
enum class DisplayMode {
  TERMINAL,  // progress bars redrawn in place on stderr
  LINES,     // one plain line per report (stderr is not a terminal)
  JSON,      // nothing but one JSON object on stdout, at the end
  QUIET,     // only the values read, bare, and errors
};

// The final outcome of a command.
struct Summary {
  std::string command;
  ExitCode code = ExitCode::OK;
  std::string message;                               // what happened, in English (stderr)
  nlohmann::json values = nlohmann::json::object();  // what was read, for --json
  std::string text;  // the result for a person or a pipe (stdout); may be empty
  // Raw bytes that are the result themselves (custom-data read -o -), written to stdout as
  // they are instead of `text`; never with --json, whose document carries them as hex.
  std::optional<Bytes> raw;
};

// Prints the reports of a run as they arrive, the wire trace on stderr, and the outcome. Used by
// the main thread only.
class Display {
 public:
  // `verbose` also shows the text a phone would show in its scanning sheet beside each report.
  Display(DisplayMode mode, bool trace, bool verbose = false);

  DisplayMode mode() const { return mode_; }
  // Whether the lock found is a status line (not when it is the command's result).
  bool showDiscovery = true;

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

  // The line for a bar, fitted to the terminal's width as it is now.
  std::string barLine(const std::string& label, long percent) const;

  const DisplayMode mode_;
  const bool trace_;
  const bool verbose_;
  WireNotes notes_;
  nlohmann::json reports_ = nlohmann::json::array();
  std::optional<std::string> barLabel_;  // the bar on the current line, if any
  std::string sheet_;                    // sheet text not yet shown beside a report
  std::string barSheet_;                 // the sheet text shown beside the current bar
  std::string ctrlWord_;                 // "Unlock" or "Lock"
  nlohmann::json lock_;                  // the lock found, for --json
  bool lostShown_ = false;               // later failed exchanges only repeat the first
  bool transient_ = false;               // the current line is to be erased, not kept
};

// How many columns `text` (UTF-8) takes on a terminal; East Asian wide characters take two.
std::size_t displayWidth(const std::string& text);
// `text` cut to at most `columns` columns, at a character's boundary.
std::string fitWidth(const std::string& text, std::size_t columns);

}  // namespace tavrix::cli
