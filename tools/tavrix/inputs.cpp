/*
 * Turns command-line text and files into the values the tool sends, and reads passwords. Every
 * number goes through one strict parser that takes decimal or 0x hexadecimal and rejects trailing
 * text; the typed parsers then check the range and throw UsageError with a one-line message. File
 * input and output use raw descriptors, retry on EINTR and put the system's reason in the message.
 * Passwords come from one line of standard input, or from a prompt that turns terminal echo off
 * and restores it on return, on error and on SIGINT or SIGTERM.
 */
#include "tools/tavrix/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>

namespace tavrix::cli {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast to unsigned char keeps bytes above 127 (UTF-8 in a user name, say) out of tolower's
    // undefined range.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Decimal, or hexadecimal with 0x; the whole text must be the number.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  int base = 10;
  // The prefix is taken only when digits follow it: "0x" alone stays as it is, is read in base 10
  // as "0" with "x" left over, and so is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  // from_chars takes no sign, space or '+', so "-1" and " 5" fail; a value above 64 bits gives
  // result_out_of_range and is refused too. Example: "0x1F" gives 31.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Stopping before the end means trailing text, as in "12abc"; that is refused rather than read
  // as 12.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

}  // namespace

std::uint32_t parseWord(std::string_view text) {
  const auto v = parseUnsigned(text);
  // The 64-bit parse comes first, so 4294967296 is read and then refused here instead of wrapping
  // to 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) {
    throw UsageError("word " + quoted(text) +
                     " is not a 32-bit number (0 to 4294967295, or 0x0 to 0xFFFFFFFF)");
  }
  return static_cast<std::uint32_t>(*v);
}

std::uint8_t parseIndex(std::string_view text) {
  const auto v = parseUnsigned(text);
  if (!v) {
    throw UsageError("index " + quoted(text) + " is not a number");
  }
  // Example: "0x100" parses as 256 and is refused; "0xFF" gives 255.
  if (*v > 255) {
    throw UsageError("index " + std::string(text) + " is above 255");
  }
  return static_cast<std::uint8_t>(*v);
}

std::uint16_t parseU16(std::string_view text, std::string_view what) {
  const auto v = parseUnsigned(text);
  if (!v || *v > std::numeric_limits<std::uint16_t>::max()) {
    throw UsageError(std::string(what) + " " + quoted(text) + " is not a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(*v);
}

std::uint64_t parseId(std::string_view text) {
  const auto v = parseUnsigned(text);
  if (!v) {
    throw UsageError("lock id " + quoted(text) + " is not a 64-bit number");
  }
  return *v;
}

UserType parseUser(std::string_view text) {
  const std::string t = lower(text);
  if (t == "normal") {
    return UserType::NORMAL;
  }
  if (t == "supervisor") {
    return UserType::SUPERVISOR;
  }
  throw UsageError("unknown user " + quoted(text) + " (normal or supervisor)");
}

Met parseMethod(std::string_view text) {
  const std::string t = lower(text);
  if (t == "single") {
    return Met::SINGLE;
  }
  if (t == "voltage") {
    return Met::VOLTAGE;
  }
  if (t == "timer") {
    return Met::TIMER;
  }
  throw UsageError("unknown method " + quoted(text) + " (single, voltage or timer)");
}

CV parseVoltage(std::string_view text) {
  const std::string t = lower(text);
  if (t == "low") {
    return CV::LOW;
  }
  if (t == "medium") {
    return CV::MEDIUM;
  }
  if (t == "high") {
    return CV::HIGH;
  }
  throw UsageError("unknown voltage " + quoted(text) + " (low, medium or high)");
}

sim::LogEntry parseLogEntry(std::string_view text) {
  // The user lies between the first and the last comma, so a name may itself hold commas. Example:
  // "60,door,unlock" has commas at 2 and 7, which gives time 60, user "door" (4 bytes from 3) and
  // operation unlock.
  const auto first = text.find(',');
  const auto last = text.rfind(',');
  // One comma alone, or none, leaves no room for three fields.
  if (first == std::string_view::npos || first == last) {
    throw UsageError("log entry " + quoted(text) + " is not TIME,USER,lock|unlock");
  }
  const auto time = parseUnsigned(text.substr(0, first));
  if (!time) {
    throw UsageError("log entry " + quoted(text) + " has no time in seconds");
  }
  sim::LogEntry e;
  e.time = *time;
  // An empty name ("60,,lock") passes; only its length is checked.
  e.user = std::string(text.substr(first + 1, last - first - 1));
  if (e.user.size() > sim::kMaxLogNameBytes) {
    throw UsageError("log entry " + quoted(text) + ": the user name is over " +
                     std::to_string(sim::kMaxLogNameBytes) + " bytes");
  }
  // The operation is case-insensitive, so "UNLOCK" counts.
  const std::string op = lower(text.substr(last + 1));
  if (op == "lock") {
    e.operation = value(Ctrl::LOCK);
  } else if (op == "unlock") {
    e.operation = value(Ctrl::UNLOCK);
  } else {
    throw UsageError("log entry " + quoted(text) + ": the operation is lock or unlock");
  }
  return e;
}

namespace {

std::string systemReason(int error) {
  return std::system_category().message(error);
}

// Reads a descriptor to its end; false with errno set on failure.
bool readAll(int fd, Bytes& out) {
  // Reads in 8 KiB chunks and appends each until read returns 0 at end of input.
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal during read is not an error; the read is repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace

Bytes readInput(const std::string& source) {
  Bytes out;
  // "-" means standard input, which is neither opened nor closed here.
  if (source == "-") {
    if (!readAll(STDIN_FILENO, out)) {
      throw UsageError("cannot read standard input: " + systemReason(errno));
    }
    return out;
  }
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw UsageError("cannot read " + source + ": " + systemReason(errno));
  }
  struct stat st {};
  // A folder is checked with fstat before reading, so the message says it is a folder instead of
  // whatever read reports for one.
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  const bool ok = !folder && readAll(fd, out);
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  if (folder) {
    throw UsageError("cannot read " + source + ": it is a folder, not a file");
  }
  if (!ok) {
    throw UsageError("cannot read " + source + ": " + systemReason(error));
  }
  return out;
}

void writeOutput(const std::string& target, const Bytes& data) {
  // The file is created if missing and emptied if present; 0666 is narrowed by the process umask.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + target + ": " + systemReason(errno));
  }
  std::size_t done = 0;
  int error = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done` until all are written.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure is reported too, since a write error can surface only at close; an earlier
  // write error keeps priority.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    throw std::runtime_error("cannot write " + target + ": " + systemReason(error));
  }
}

std::optional<Device> parseDevice(const std::optional<std::string>& option) {
  if (!option) {
    return std::nullopt;
  }
  if (option->empty()) {
    throw UsageError(
        "--device is empty (an unset variable?); give a connection string such as "
        "pn532_uart:/dev/ttyUSB0, or leave --device out for the simulated lock");
  }
  constexpr std::string_view kPcsc = "pcsc";
  // Only "pcsc" or "pcsc:..." mean PC/SC; "pcscx" falls through and is passed to libnfc as a
  // connection string.
  if (*option == kPcsc || option->starts_with("pcsc:")) {
    Device d;
    d.kind = Device::Kind::PCSC;
    // "pcsc" and "pcsc:" both leave the name empty (the first reader); "pcsc:acr" keeps "acr", the
    // text after the colon.
    d.readerName = option->size() > kPcsc.size() ? option->substr(kPcsc.size() + 1) : "";
    return d;
  }
  Device d;
  d.connstring = *option;
  return d;
}

void checkNewPassword(const std::string& password, std::string_view what) {
  if (password.empty()) {
    throw UsageError("the " + std::string(what) + " is empty");
  }
  // Length is counted in bytes, not characters: 17 ASCII characters are refused, and so are 6
  // characters of three UTF-8 bytes each (18 bytes).
  if (password.size() > kPasswordBytes) {
    throw UsageError("the " + std::string(what) + " is " + std::to_string(password.size()) +
                     " bytes long; a lock keeps at most " + std::to_string(kPasswordBytes) +
                     " bytes (UTF-8)");
  }
}

void warnLongPassword(const std::string& password, std::string_view what) {
  if (password.size() > kPasswordBytes) {
    std::cerr << "tavrix: warning: the " << what << " is " << password.size()
              << " bytes long; only its first " << kPasswordBytes << " bytes count\n"
              << std::flush;
  }
}

std::string readPasswordLine(std::string_view what) {
  std::string line;
  char c = 0;
  for (;;) {
    // One byte per read, so nothing after the line end is taken from standard input and the rest
    // stays there for a later reader.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw UsageError("cannot read the " + std::string(what) +
                       " from standard input: " + systemReason(errno));
    }
    // End of input ends the line as well; with no input at all the result is empty.
    if (n == 0 || c == '\n') {
      break;
    }
    line += c;
  }
  // A CR before the newline (a CRLF line end) is dropped so it does not become part of the
  // password.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

namespace {

// The terminal as it was before the prompt, for Ctrl-C while it waits.
termios promptSaved{};

extern "C" void restoreEchoAndStop(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &promptSaved);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

std::string promptPassword(const std::string& prompt) {
  // Echo goes off before the prompt appears, so nothing typed after it is shown; what was
  // typed ahead stays in the input.
  termios& saved = promptSaved;
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // ECHONL still echoes the newline, so the cursor leaves the prompt line once Enter is pressed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // The handlers are set before echo goes off, so a Ctrl-C from that point on leaves echo on
    // again.
    std::signal(SIGINT, restoreEchoAndStop);
    std::signal(SIGTERM, restoreEchoAndStop);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cerr << prompt << std::flush;
  std::string line;
  // The read can throw; the terminal and the handlers are restored on that path as well, then the
  // error goes on.
  try {
    line = readPasswordLine("password");
  } catch (...) {
    if (terminal) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      std::signal(SIGINT, SIG_DFL);
      std::signal(SIGTERM, SIG_DFL);
    }
    throw;
  }
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  return line;
}

std::filesystem::path defaultStatePath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  // A relative $XDG_STATE_HOME is ignored, as the XDG rules require an absolute path.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the base is relative to the working directory:
    // ./.local/state/tavrix/simulated-lock.json.
    base =
        std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "state";
  }
  return base / "tavrix" / "simulated-lock.json";
}

}  // namespace tavrix::cli
