#include "tools/tavrix/inputs.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <system_error>

namespace tavrix::cli {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Decimal, or hexadecimal with 0x; the whole text must be the number.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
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
  const auto first = text.find(',');
  const auto last = text.rfind(',');
  if (first == std::string_view::npos || first == last) {
    throw UsageError("log entry " + quoted(text) + " is not TIME,USER,lock|unlock");
  }
  const auto time = parseUnsigned(text.substr(0, first));
  if (!time) {
    throw UsageError("log entry " + quoted(text) + " has no time in seconds");
  }
  sim::LogEntry e;
  e.time = *time;
  e.user = std::string(text.substr(first + 1, last - first - 1));
  if (e.user.size() > sim::kMaxLogNameBytes) {
    throw UsageError("log entry " + quoted(text) + ": the user name is over " +
                     std::to_string(sim::kMaxLogNameBytes) + " bytes");
  }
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

Bytes readInput(const std::string& source) {
  if (source == "-") {
    std::cin >> std::noskipws;
    return Bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    throw UsageError("cannot read " + source);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeOutput(const std::string& target, const Bytes& data) {
  if (target == "-") {
    std::cout.write(reinterpret_cast<const char*>(data.data()),
                    static_cast<std::streamsize>(data.size()));
    std::cout.flush();
    return;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + target);
  }
}

std::filesystem::path defaultStatePath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base =
        std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "state";
  }
  return base / "tavrix" / "simulated-lock.json";
}

}  // namespace tavrix::cli
