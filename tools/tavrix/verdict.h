#pragma once

#include <optional>
#include <string>

#include "tools/tavrix/display.h"
#include "tools/tavrix/events.h"

namespace tavrix::cli {

// Follows a run's reports and decides its outcome: what the command's last report says, or why
// there was none.
class Verdict {
 public:
  explicit Verdict(std::string command) : command_(std::move(command)) {}

  void see(const Event& e);
  // The command's own result has arrived; the rest of the run is formalities.
  bool known() const { return code_.has_value(); }
  bool discovered() const { return discovered_; }

  // How the run ended when the command's result did not say.
  void noReader(std::string error) { noReader_ = std::move(error); }
  void timedOut(std::string what) { timedOut_ = std::move(what); }
  // Ctrl-C: unless the outcome was known already, whatever the run reports from now on is the
  // consequence of stopping it, not the lock's answer.
  void interrupted() {
    if (!code_) {
      interrupted_ = true;
    }
  }

  Summary summary() const;

 private:
  void decide(ExitCode code, std::string message);
  void failure(const std::string& result, const std::string& what);

  const std::string command_;
  std::optional<ExitCode> code_;
  std::string message_;
  nlohmann::json values_ = nlohmann::json::object();
  bool discovered_ = false;
  bool finished_ = false;
  std::optional<std::string> lost_;
  std::optional<std::string> noReader_;
  std::optional<std::string> timedOut_;
  bool interrupted_ = false;
};

}  // namespace tavrix::cli
