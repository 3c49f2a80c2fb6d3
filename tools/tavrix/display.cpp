#include "tools/tavrix/display.h"

#include <algorithm>
#include <iostream>

#include "tavrix/sim/trace.h"

namespace tavrix::cli {
namespace {

constexpr int kBarWidth = 30;

std::string resultOf(const Event& e) {
  return e.data.value("result", std::string("?"));
}

bool isOk(const Event& e) {
  return resultOf(e) == "OK";
}

std::string capitalised(std::string word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

}  // namespace

Display::Display(DisplayMode mode, bool trace) : mode_(mode), trace_(trace) {}

void Display::event(const Event& e) {
  if (e.type == "trace") {
    if (trace_) {
      const Bytes command = e.data.at("bytes").get<Bytes>();
      const Bytes answer = e.data.at("answerBytes").get<Bytes>();
      std::string text =
          sim::toHex(command) + " -> " +
          (e.data.contains("error") ? "(" + e.data.at("error").get<std::string>() + ")"
                                    : sim::toHex(answer));
      traceLine(text + "   " + notes_.describe(command, answer));
    }
    return;
  }
  if (e.type == "frame") {
    if (trace_) {
      traceLine("  lock deciphered: " + e.data.at("text").get<std::string>());
    }
    return;
  }
  reports_.push_back({{"type", e.type}, {"data", e.data}});
  if (e.type == "discovered") {
    lock_ = e.data;
  }
  if (mode_ == DisplayMode::TERMINAL || mode_ == DisplayMode::LINES) {
    report(e);
  }
}

void Display::report(const Event& e) {
  if (e.type == "sheet") {
    if (mode_ == DisplayMode::LINES && !sheet_.empty()) {
      line("");  // shows the text not yet shown on a line of its own
    }
    sheet_ = e.data.at("text").get<std::string>();
    return;
  }
  if (e.type == "sheet-closed") {
    if (e.data.contains("error")) {
      sheet_ = e.data.at("error").get<std::string>();
      line("Scan ended with an error");
    }
    return;
  }
  if (e.type == "discovered") {
    std::string text = "Lock " + e.data.at("id").get<std::string>() + " (0x" +
                       e.data.at("idHex").get<std::string>() + ")";
    text += e.data.at("isNew").get<bool>() ? ", new" : ", not new";
    if (e.data.at("rssi").is_number()) {
      text += ", signal " + std::to_string(e.data.at("rssi").get<long>());
    } else {
      text += ", signal unknown";
    }
    line(text);
  } else if (e.type == "charging") {
    if (isOk(e)) {
      bar("Charging", e.data.at("level").get<long>());
    } else {
      line("Charging failed: " + resultOf(e));
    }
  } else if (e.type == "controlling") {
    ctrlWord_ = capitalised(e.data.at("ctrl").get<std::string>());
    const long progress = e.data.at("progress").get<long>();
    if (!isOk(e)) {
      line(ctrlWord_ + " failed: " + resultOf(e));
    } else if (progress == 0 && !barLabel_) {
      line(ctrlWord_ + " command accepted");
    } else {
      bar("Motor", progress);
    }
  } else if (e.type == "key") {
    line("Key change: " + resultOf(e));
  } else if (e.type == "custom-data") {
    line("Custom data " + capitalised(e.data.at("config").get<std::string>()) + ": " + resultOf(e));
  } else if (e.type == "parameters") {
    line("Parameters written: " + resultOf(e));
  } else if (e.type == "log") {
    line("Access log read: " + resultOf(e));
  } else if (e.type == "version") {
    line("Firmware version read: " + resultOf(e));
  } else if (e.type == "call") {
    line("Function called: " + resultOf(e));
  } else if (e.type == "tag-lost") {
    if (!lostShown_) {
      line("Exchange failed: " + e.data.at("error").get<std::string>());
      lostShown_ = true;
    }
  } else if (e.type == "interrupted") {
    line("Interrupted: ending the run");
  } else if (e.type == "finished") {
    if (!sheet_.empty()) {
      line("");
    }
    if (mode_ == DisplayMode::LINES) {
      line("Run finished");
    }
  }
}

std::string Display::takeSheet() {
  std::string s;
  std::swap(s, sheet_);
  return s;
}

void Display::line(const std::string& text) {
  closeBar();
  const std::string sheet = takeSheet();
  std::string out = text;
  if (!sheet.empty()) {
    out += (out.empty() ? "" : "   ") + std::string("[sheet: ") + sheet + "]";
  }
  std::cout << out << '\n' << std::flush;
}

void Display::bar(const std::string& label, long percent) {
  const long shown = std::clamp(percent, 0L, 100L);
  if (mode_ == DisplayMode::LINES) {
    line(label + " " + std::to_string(percent) + "%");
    return;
  }
  if (barLabel_ && *barLabel_ != label) {
    closeBar();
  }
  // The sheet text stays beside the bar until the next one replaces it.
  if (!sheet_.empty()) {
    barSheet_ = takeSheet();
  } else if (!barLabel_) {
    barSheet_.clear();
  }
  const long filled = shown * kBarWidth / 100;
  std::string text =
      "\r\033[K" + label + std::string(9 - std::min<std::size_t>(label.size(), 8), ' ');
  text += "[" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
  const std::string number = std::to_string(percent);
  text += std::string(number.size() < 3 ? 3 - number.size() : 0, ' ') + number + "%";
  if (!barSheet_.empty()) {
    text += "   [sheet: " + barSheet_ + "]";
  }
  std::cout << text << std::flush;
  barLabel_ = label;
  transient_ = false;
}

void Display::waiting(const std::string& text) {
  if (mode_ == DisplayMode::TERMINAL) {
    closeBar();
    std::cout << "\r\033[K" << text << std::flush;
    transient_ = true;
  }
}

void Display::closeBar() {
  if (transient_) {
    std::cout << "\r\033[K" << std::flush;
    transient_ = false;
  }
  if (barLabel_) {
    std::cout << '\n' << std::flush;
    barLabel_.reset();
  }
}

void Display::traceLine(const std::string& text) {
  closeBar();
  std::cerr << "trace  " << text << '\n' << std::flush;
}

int Display::finish(const Summary& s) {
  if (mode_ == DisplayMode::JSON) {
    nlohmann::json out = {{"command", s.command},     {"ok", s.code == ExitCode::OK},
                          {"exitCode", code(s.code)}, {"outcome", std::string(outcomeName(s.code))},
                          {"message", s.message},     {"values", s.values},
                          {"reports", reports_}};
    out["lock"] = lock_.is_null() ? nlohmann::json() : lock_;
    std::cout << out.dump(2) << '\n' << std::flush;
    return code(s.code);
  }
  if (mode_ != DisplayMode::QUIET) {
    closeBar();
    if (!sheet_.empty()) {
      line("");
    }
  }
  if (!s.text.empty()) {
    std::cout << s.text << (s.text.back() == '\n' ? "" : "\n") << std::flush;
  }
  if (s.code == ExitCode::OK) {
    if (mode_ != DisplayMode::QUIET && !s.message.empty()) {
      std::cout << s.message << '\n' << std::flush;
    }
  } else {
    std::cerr << "tavrix: " << s.message << '\n' << std::flush;
  }
  return code(s.code);
}

}  // namespace tavrix::cli
