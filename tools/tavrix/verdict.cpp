/*
 * Folds a run's events into one outcome. see() records facts (discovery, end of run, a lost tag)
 * and, when the command's own result event arrives, fixes the exit code and message through
 * decide(). The first decision stands. The caller adds how the run ended through noReader,
 * timedOut and interrupted. summary() combines all of these in a fixed order of precedence.
 */
#include "tools/tavrix/verdict.h"

#include <utility>

namespace tavrix::cli {
namespace {

// The event's values without its result.
nlohmann::json valuesOf(const Event& e) {
  // The copy keeps every other field. For a "call", that leaves just "words".
  nlohmann::json v = e.data;
  v.erase("result");
  return v;
}

}  // namespace

void Verdict::decide(ExitCode code, std::string message) {
  // Only the first decision counts. For example, if a progress of 100 already gave OK, a later
  // error event leaves it OK.
  if (!code_) {
    code_ = code;
    message_ = std::move(message);
  }
}

void Verdict::failure(const std::string& result, const std::string& what) {
  // For example, with what "charging", UNAUTHORIZED gives REFUSED with a password hint. Any other
  // result X gives FAILED with "charging failed (X)".
  if (result == "UNAUTHORIZED") {
    decide(ExitCode::REFUSED, what + " refused by the lock (UNAUTHORIZED): wrong password?");
  } else {
    decide(ExitCode::FAILED, what + " failed (" + result + ")");
  }
}

void Verdict::see(const Event& e) {
  // The result is empty when the data is not an object or has no "result".
  const std::string result = e.data.is_object() ? e.data.value("result", std::string()) : "";
  if (e.type == "discovered") {
    discovered_ = true;
    // Only for scan is discovery the result itself. Other commands wait for their own event.
    if (command_ == "scan") {
      values_ = e.data;
      decide(ExitCode::OK, "Lock found.");
    }
  } else if (e.type == "finished") {
    finished_ = true;
  } else if (e.type == "tag-lost") {
    // A later tag-lost event replaces the earlier text. Without an "error" field, a generic text
    // is used.
    lost_ = e.data.value("error", std::string("exchange failed"));
  } else if (e.type == "charging") {
    if (result != "OK") {
      failure(result, "charging");
    }
    // The level is recorded even when charging failed.
    values_["charge"] = e.data.at("level");
  } else if (e.type == "controlling") {
    const std::string ctrl = e.data.at("ctrl").get<std::string>();
    // Any ctrl other than "LOCK" is reported as unlock.
    const std::string word = ctrl == "LOCK" ? "lock" : "unlock";
    values_["ctrl"] = ctrl;
    if (result != "OK") {
      failure(result, word);
      return;
    }
    values_["progress"] = e.data.at("progress");
    // As the sheet says: above 99 the motor has finished.
    if (e.data.at("progress").get<long>() > 99) {
      decide(ExitCode::OK, ctrl == "LOCK" ? "Locked." : "Unlocked.");
    }
  } else if (e.type == "key") {
    if (result == "OK") {
      decide(ExitCode::OK, "Key changed: the lock now opens with the new password.");
    } else if (result == "UNAUTHORIZED") {
      decide(ExitCode::REFUSED, "key change refused by the lock (UNAUTHORIZED): wrong secret?");
    } else {
      failure(result, "key change");
    }
  } else if (e.type == "custom-data") {
    // The event's values replace everything gathered before.
    values_ = valuesOf(e);
    if (result == "OK") {
      decide(ExitCode::OK,
             e.data.at("config") == "READ" ? "Custom data read." : "Custom data written.");
    } else {
      failure(result, "custom data exchange");
    }
  } else if (e.type == "parameters" || e.type == "log" || e.type == "version" || e.type == "call") {
    values_ = valuesOf(e);
    static const nlohmann::json done = {{"parameters", "Parameters written."},
                                        {"log", "Access log read."},
                                        {"version", "Firmware version read."},
                                        {"call", "Function called."}};
    static const nlohmann::json what = {{"parameters", "writing the parameters"},
                                        {"log", "reading the access log"},
                                        {"version", "reading the firmware version"},
                                        {"call", "the function call"}};
    if (result == "OK") {
      decide(ExitCode::OK, done.at(e.type).get<std::string>());
    } else {
      failure(result, what.at(e.type).get<std::string>());
    }
  }
}

Summary Verdict::summary() const {
  Summary s;
  s.command = command_;
  s.values = values_;
  // Interruption outranks even a result decided after Ctrl-C, since later reports come from
  // stopping the run. A lost tag is added only to a FAILED message.
  if (interrupted_) {
    s.code = ExitCode::INTERRUPTED;
    s.message = "interrupted before the outcome was known";
  } else if (code_) {
    s.code = *code_;
    s.message = message_;
    if (s.code == ExitCode::FAILED && lost_) {
      s.message += "; the tag was lost: " + *lost_;
    }
  } else if (noReader_) {
    s.code = ExitCode::NO_READER;
    s.message = "no reader: " + *noReader_;
  } else if (!discovered_ && timedOut_) {
    s.code = ExitCode::NO_LOCK;
    s.message = "no lock found within " + *timedOut_;
  } else if (lost_) {
    s.code = ExitCode::FAILED;
    s.message = "the tag was lost: " + *lost_;
  } else if (!discovered_) {
    s.code = ExitCode::FAILED;
    s.message = "the tag did not answer as a lock";
  } else if (timedOut_) {
    s.code = ExitCode::FAILED;
    s.message = "the lock stopped answering for " + *timedOut_;
  } else {
    // The run finished without a result event, or never reached its end.
    s.code = ExitCode::FAILED;
    s.message = finished_ ? "the run ended without a result (the user could not be selected?)"
                          : "the run did not end";
  }
  return s;
}

}  // namespace tavrix::cli
