/*
 * Turns the event stream of a run into what the user sees. Trace and frame events become trace
 * lines on stderr when tracing. Every other event is kept for the final JSON document and, in
 * TERMINAL or LINES mode, handed to report, which prints it as a plain line or a progress bar.
 * Bars are redrawn in place with a carriage return and erase-line sequence, and line, traceLine
 * and waiting close any open bar first so their text never overwrites it. Sheet text arrives on
 * its own and waits in sheet_ until the next line or bar takes it; it is shown only when verbose.
 * finish prints the result to stdout and the message to stderr, then returns the exit code.
 */
#include "tools/tavrix/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "tavrix/sim/trace.h"

namespace tavrix::cli {
namespace {

constexpr long kBarWidth = 30;
constexpr std::size_t kLabelWidth = 9;

// The terminal's width now (it may have been resized since the last bar).
std::size_t terminalColumns() {
  // Asks the terminal behind stderr first, then the COLUMNS variable, then falls back to 80, so
  // the result is always at least 1.
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
  }
  return 80;
}

// The code point starting at text[i], and its length in bytes.
std::pair<char32_t, std::size_t> codePoint(const std::string& text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the sequence length and the mask keeps its payload bits: for C3 A9, n = 2
  // and 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  // Clamped to the bytes left, so a sequence cut short at the end still moves the caller past the
  // end of text.
  return {c, std::min(n, text.size() - i)};
}

std::size_t columnsOf(char32_t c) {
  // Hangul, CJK, full-width forms: the ranges the kit's sheet texts can use.
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6);
  return wide ? 2 : 1;
}

std::string resultOf(const Event& e) {
  // An event without a result reads as "?", which isOk treats as a failure.
  return e.data.value("result", std::string("?"));
}

bool isOk(const Event& e) {
  return resultOf(e) == "OK";
}

std::string capitalised(std::string word) {
  // Starts at 1 so the first letter keeps its case: "UNLOCK" becomes "Unlock".
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

std::string lowercase(std::string word) {
  for (char& c : word) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

}  // namespace

std::size_t displayWidth(const std::string& text) {
  std::size_t width = 0;
  // Sums the columns per code point: a CJK ideograph followed by "a" is 4 bytes but 3 columns.
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = codePoint(text, i);
    width += columnsOf(c);
    i += n;
  }
  return width;
}

std::string fitWidth(const std::string& text, std::size_t columns) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, n] = codePoint(text, i);
    // Stops before a character that would overflow, so a wide one is never split: "ab" plus an
    // ideograph fitted to 3 columns gives "ab".
    if (width + columnsOf(c) > columns) {
      break;
    }
    width += columnsOf(c);
    i += n;
  }
  return text.substr(0, i);
}

Display::Display(DisplayMode mode, bool trace, bool verbose)
    : mode_(mode), trace_(trace), verbose_(verbose) {}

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
  // Only reports are kept for the JSON document, never trace or frame events, and the last
  // discovered lock is kept for its lock field.
  reports_.push_back({{"type", e.type}, {"data", e.data}});
  if (e.type == "discovered") {
    lock_ = e.data;
  }
  // JSON and QUIET modes print no reports while the run goes on.
  if (mode_ == DisplayMode::TERMINAL || mode_ == DisplayMode::LINES) {
    report(e);
  }
}

void Display::report(const Event& e) {
  if (e.type == "sheet") {
    // In LINES mode a sheet text that was never shown is flushed before being replaced (it is
    // printed only when verbose). In TERMINAL mode the newer text simply replaces it.
    if (mode_ == DisplayMode::LINES && !sheet_.empty()) {
      line("");  // shows the text not yet shown on a line of its own
    }
    sheet_ = e.data.at("text").get<std::string>();
    return;
  }
  if (e.type == "sheet-closed") {
    // A sheet closed with an error puts the error in sheet_, where the next line or bar picks it
    // up.
    if (e.data.contains("error")) {
      sheet_ = e.data.at("error").get<std::string>();
      if (verbose_) {
        line("Scan ended with an error");
      }
    }
    return;
  }
  if (e.type == "discovered") {
    if (!showDiscovery) {
      return;
    }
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
    line("Custom data " + lowercase(e.data.at("config").get<std::string>()) + ": " + resultOf(e));
  } else if (e.type == "parameters") {
    line("Parameters written: " + resultOf(e));
  } else if (e.type == "log") {
    line("Access log read: " + resultOf(e));
  } else if (e.type == "version") {
    line("Firmware version read: " + resultOf(e));
  } else if (e.type == "call") {
    line("Function called: " + resultOf(e));
  } else if (e.type == "tag-lost") {
    // Only the first lost tag in this Display's life is printed.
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
  if (verbose_ && !sheet.empty()) {
    out += (out.empty() ? "" : "   ") + std::string("[sheet: ") + sheet + "]";
  }
  if (!out.empty()) {
    std::cerr << out << '\n' << std::flush;
  }
}

std::string Display::barLine(const std::string& label, long percent) const {
  const std::size_t columns = terminalColumns();
  const std::string number = std::to_string(percent);
  // Right-aligns the number in three columns, so 25 becomes " 25%".
  const std::string tail = std::string(number.size() < 3 ? 3 - number.size() : 0, ' ') + number +
                           "%" + (barSheet_.empty() ? "" : "   [sheet: " + barSheet_ + "]");
  // One column stays free: a line that fills the last one wraps on some terminals, and the
  // next redraw would then leave the wrapped part behind.
  const long room = static_cast<long>(columns) - 1 - static_cast<long>(kLabelWidth) - 3 -
                    static_cast<long>(std::min<std::size_t>(displayWidth(tail), 5));
  // The room is the columns minus one, the label, the three bar marks "[" and "] ", and the tail
  // counted as at most 5 columns, so a long sheet text is cut rather than shrinking the bar. For
  // example, 80 columns with " 25%" gives 80 - 1 - 9 - 3 - 4 = 63, which is then clamped to 30.
  const long width = std::clamp(room, 0L, kBarWidth);
  // Percent is clamped to 0–100 first; 25 percent of a 30-column bar gives 750 / 100 = 7 filled
  // cells.
  const long filled = std::clamp(percent, 0L, 100L) * width / 100;
  // Pads the label to 9 columns but always leaves at least one space; "Charging" gets exactly one.
  std::string text =
      label + std::string(kLabelWidth - std::min(label.size(), kLabelWidth - 1), ' ');
  if (width > 0) {
    text += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(width - filled), '-') + "] ";
  }
  // Fitted to one column less than the terminal, for the same wrapping reason as the room above.
  std::string fitted = fitWidth(text + tail, columns > 1 ? columns - 1 : 1);
  fitted.erase(fitted.find_last_not_of(' ') + 1);  // a sheet text cut away entirely
  return fitted;
}

void Display::bar(const std::string& label, long percent) {
  if (mode_ == DisplayMode::LINES) {
    line(label + " " + std::to_string(percent) + "%");
    return;
  }
  // A bar with a new label starts on a fresh line; the same label keeps redrawing the current one.
  if (barLabel_ && *barLabel_ != label) {
    closeBar();
  }
  // The sheet text stays beside the bar until the next one replaces it.
  if (!sheet_.empty()) {
    std::string sheet = takeSheet();
    barSheet_ = verbose_ ? std::move(sheet) : std::string();
  } else if (!barLabel_) {
    barSheet_.clear();
  }
  std::cerr << "\r\033[K" << barLine(label, percent) << std::flush;
  barLabel_ = label;
  transient_ = false;
}

void Display::waiting(const std::string& text) {
  if (mode_ == DisplayMode::TERMINAL) {
    closeBar();
    // Stays on the current line and is marked transient, so closeBar erases it instead of ending
    // it with a newline.
    std::cerr << "\r\033[K" << fitWidth(text, terminalColumns() - 1) << std::flush;
    transient_ = true;
  }
}

void Display::closeBar() {
  // A waiting text is erased, while a bar is kept by moving past it with a newline.
  if (transient_) {
    std::cerr << "\r\033[K" << std::flush;
    transient_ = false;
  }
  if (barLabel_) {
    std::cerr << '\n' << std::flush;
    barLabel_.reset();
  }
}

void Display::traceLine(const std::string& text) {
  closeBar();
  std::cerr << "trace  " << text << '\n' << std::flush;
}

int Display::finish(const Summary& s) {
  if (mode_ == DisplayMode::JSON) {
    // JSON mode writes only this object to stdout and returns early, skipping the raw bytes, the
    // text and the stderr message.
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
  if (s.raw) {
    std::cout.write(reinterpret_cast<const char*>(s.raw->data()),
                    static_cast<std::streamsize>(s.raw->size()));
    std::cout.flush();
  } else if (!s.text.empty()) {
    std::cout << s.text << (s.text.back() == '\n' ? "" : "\n") << std::flush;
  }
  if (s.code == ExitCode::OK) {
    if (mode_ != DisplayMode::QUIET && !s.message.empty()) {
      std::cerr << s.message << '\n' << std::flush;
    }
  } else {
    // Failure messages reach stderr in every non-JSON mode, QUIET included.
    std::cerr << "tavrix: " << s.message << '\n' << std::flush;
  }
  return code(s.code);
}

}  // namespace tavrix::cli
