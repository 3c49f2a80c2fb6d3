// tavrix: every operation of the kit from a shell, on the built-in simulated lock or on a real
// reader through libnfc.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tavrix/protocol/device_manager.h"
#include "tavrix/sim/lock_config.h"
#include "tools/tavrix/display.h"
#include "tools/tavrix/exit_code.h"
#include "tools/tavrix/inputs.h"
#include "tools/tavrix/operation.h"
#include "tools/tavrix/reports.h"
#include "tools/tavrix/sim_state.h"

namespace {

using namespace tavrix;
using namespace tavrix::cli;

// Shown at the end of the top-level help only; each subcommand's help gets the common options
// instead (see the loop after the subcommands are declared).
constexpr const char* kFooter = R"(Examples (the simulated lock, whose state lives in a file):
  tavrix scan
  tavrix set-key --password 654321 --secret supervisor
  tavrix unlock --password 654321
  tavrix log --password 654321 --json
  tavrix custom-data write data.bin
  tavrix call 4 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0
  tavrix --device pn532_uart:/dev/ttyUSB0 unlock --password 123456
  tavrix --device pcsc:acr122 unlock --password 123456

Results go to stdout; progress, status and errors to stderr.

Passwords: a password on the command line is visible to other users of the machine (in the
process list). Prefer --password-stdin, TAVRIX_PASSWORD and TAVRIX_SECRET, or type it when
asked: without a password and with a terminal on stdin, tavrix asks for it without echo.

Exit codes:
  0    the operation succeeded
  1    the tool could not finish its own work (a file it could not write)
  2    bad usage or bad input (nothing was sent)
  3    the lock refused: wrong password or secret
  4    a failed exchange, a lost tag, or the lock reported an error
  5    no lock found before the time-out
  6    no reader, or the device cannot be opened
  130  interrupted (Ctrl-C) before the outcome was known)";

// The lock's mailbox holds 16 words; the first is the call's header.
constexpr std::size_t kMaxCallWords = 15;

// Everything the command line gave, filled in by CLI11.
struct Args {
  // Kept optional so that no --device (the simulated lock) differs from an empty one, which
  // parseDevice refuses.
  std::optional<std::string> device;
  std::string state;
  // In seconds and may be fractional; lockOptions checks it and turns it into milliseconds.
  double timeout = 10;
  bool trace = false;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool passwordStdin = false;
  bool simAway = false;
  // 0 means the option was not given; lockOptions then leaves the option unset.
  std::uint64_t simLeaveAt = 0;
  unsigned simLatency = 0;

  std::string password;
  std::string secret;
  std::string user;
  std::string source;
  std::string output;
  std::string method;
  std::string voltage;
  std::string runtime;
  std::string p1;
  // Defaults to "0" so parseU16 succeeds when --p2 is left out.
  std::string p2 = "0";
  std::string index;
  std::vector<std::string> words;
  // sim reset
  std::string simPassword = sim::LockConfig{}.password;
  std::string simSecret = sim::LockConfig{}.supervisorSecret;
  std::string simId;
  bool simNotNew = false;
  bool simUnlocked = false;
  std::vector<std::string> logEntries;
};

DisplayMode displayMode(const Args& a) {
  // --json wins over --quiet when both are given.
  if (a.json) {
    return DisplayMode::JSON;
  }
  if (a.quiet) {
    return DisplayMode::QUIET;
  }
  // Progress is drawn on stderr, so it is stderr that decides.
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  // Example: stderr on a terminal with TERM=dumb gives LINES; stderr sent to a file gives LINES
  // whatever TERM says.
  return isatty(STDERR_FILENO) != 0 && !dumb ? DisplayMode::TERMINAL : DisplayMode::LINES;
}

Options lockOptions(const Args& a) {
  Options o;
  o.device = parseDevice(a.device);
  o.verbose = a.verbose;
  o.statePath = a.state.empty() ? defaultStatePath() : std::filesystem::path(a.state);
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!(a.timeout > 0) || a.timeout > 86400) {
    throw UsageError("--timeout must be a number of seconds above 0 and at most 86400");
  }
  // Rounded to whole milliseconds: 2.5 gives 2500 ms.
  o.timeout = std::chrono::milliseconds(static_cast<long long>(std::llround(a.timeout * 1000)));
  o.trace = a.trace;
  o.simAway = a.simAway;
  if (a.simLeaveAt > 0) {
    o.simLeaveAt = a.simLeaveAt;
  }
  o.simLatency = std::chrono::milliseconds(a.simLatency);
  return o;
}

std::string hexBlock(const Bytes& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char b[4];
    // Two lowercase hex digits per byte; the unsigned{} keeps the byte from being read as a
    // negative char.
    std::snprintf(b, sizeof b, "%02x", unsigned{data[i]});
    out += b;
    // Sixteen bytes per line and a newline after the last byte: 56 bytes give lines of 16, 16, 16
    // and 8. Empty data gives an empty string.
    out += (i % 16 == 15 || i + 1 == data.size()) ? "\n" : " ";
  }
  return out;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // Two hex digits per byte, read from the start of the text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string utcTime(std::uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r writes into the caller's tm; when the seconds cannot be converted the bare number is
  // shown instead.
  if (gmtime_r(&t, &tm) == nullptr) {
    return std::to_string(seconds);
  }
  char buf[32];
  // This format is 23 characters long, the width the log table gives its time column.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string wordsText(const nlohmann::json& words) {
  std::string out;
  std::size_t i = 0;
  for (const auto& w : words) {
    char b[16];
    // Eight uppercase hex digits per word, eight words to a line: the 16 words of a call's answer
    // make two lines.
    std::snprintf(b, sizeof b, "%08X", w.get<unsigned>());
    out += b;
    out += (++i % 8 == 0 || i == words.size()) ? "\n" : " ";
  }
  return out;
}

// A lock command's work, from the arguments of its subcommand.
using RequestBuilder = std::function<Request(const Args&, DisplayMode)>;

Request hostRequest(std::string command, std::function<void(IOSNFCHelper&)> op) {
  Request r;
  r.command = std::move(command);
  r.hostOperation = std::move(op);
  return r;
}

Request engineRequest(std::string command,
                      std::function<std::shared_ptr<const CommonTask>(ReportSink)> task) {
  Request r;
  r.command = std::move(command);
  r.task = std::move(task);
  return r;
}

Request scanRequest(const Args& /*a*/, DisplayMode mode) {
  // Scan sends a null task factory; the run's values hold the lock's identity.
  Request r = engineRequest("scan", nullptr);
  r.conclude = [mode](Summary& s) {
    const nlohmann::json& v = s.values;
    if (mode == DisplayMode::QUIET) {
      // Quiet output is the decimal identity alone, ready for a script.
      s.text = v.at("id").get<std::string>();
      return;
    }
    s.message.clear();  // the result says it
    // The signal part depends on rssi being a number; any other value prints "signal unknown".
    s.text = "Lock " + v.at("id").get<std::string>() + " (0x" + v.at("idHex").get<std::string>() +
             ")" + (v.at("isNew").get<bool>() ? ", new" : ", not new") +
             (v.at("rssi").is_number() ? ", signal " + std::to_string(v.at("rssi").get<long>())
                                       : std::string(", signal unknown"));
  };
  return r;
}

Request customDataWrite(const Args& a, DisplayMode /*mode*/) {
  // The input is read while the request is built, so an unreadable file fails with USAGE before
  // anything is sent.
  const Bytes data = readInput(a.source);
  const std::string source = a.source == "-" ? "standard input" : a.source;
  return hostRequest("custom-data write", [data, source](IOSNFCHelper& h) {
    try {
      h.customDataOperation(CustomDataConfig::WRITE, IOSNFCHelper::byteArrayToNSData(data));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string(e.what()) + ": " + source + " holds " +
                       std::to_string(data.size()) + " bytes");
    }
  });
}

Request customDataRead(const Args& a, DisplayMode mode) {
  Request r = hostRequest("custom-data read", [](IOSNFCHelper& h) {
    h.customDataOperation(CustomDataConfig::READ, nullptr);
  });
  r.conclude = [output = a.output, mode](Summary& s) {
    // The bytes arrive as hex in the summary's values and are turned back into bytes here.
    const Bytes data = fromHex(s.values.at("data").get<std::string>());
    if (output.empty()) {
      s.text = hexBlock(data);
    } else if (output == "-") {
      // The bytes alone; with --json the document carries them as hex.
      if (mode != DisplayMode::JSON) {
        // With --json stdout carries the JSON document, so the raw bytes are left out there.
        s.raw = data;
      }
    } else {
      writeOutput(output, data);
      // writeOutput throws std::runtime_error when the file cannot be written.
      s.message += " Written to " + output + ".";
    }
  };
  return r;
}

Request paramsRequest(const Args& a, DisplayMode /*mode*/) {
  // All five values are parsed while the request is built, so a bad value fails before anything is
  // sent.
  const Parameters p(parseMethod(a.method), parseVoltage(a.voltage),
                     parseU16(a.runtime, "--runtime"), parseU16(a.p1, "--p1"),
                     parseU16(a.p2, "--p2"));
  // Params default to the supervisor; log, version and call default to the normal user.
  const UserType user = a.user.empty() ? UserType::SUPERVISOR : parseUser(a.user);
  // The password is captured by value here; main fills it (option, environment, stdin or prompt)
  // before it calls the builder.
  Request r = engineRequest("params", [pw = a.password, user, p](ReportSink sink) {
    return parametersTask(pw, user, p, std::move(sink));
  });
  r.conclude = [p](Summary& s) { s.values["parameters"] = p.toString(); };
  return r;
}

Request logRequest(const Args& a, DisplayMode mode) {
  const UserType user = a.user.empty() ? UserType::NORMAL : parseUser(a.user);
  Request r = engineRequest("log", [pw = a.password, user](ReportSink sink) {
    return logTask(pw, user, std::move(sink));
  });
  r.conclude = [mode](Summary& s) {
    const auto& entries = s.values.at("entries");
    if (entries.empty()) {
      s.message = "The log is empty.";
      return;
    }
    // A table: the time and the operation have fixed widths, the user's name comes last.
    auto row = [](const std::string& time, const std::string& op, const std::string& who) {
      // Each column is padded to its width, then two spaces follow: "lock" gets 5 spaces of
      // padding plus the two. Longer text is not cut.
      return time + std::string(time.size() < 23 ? 23 - time.size() : 0, ' ') + "  " + op +
             std::string(op.size() < 9 ? 9 - op.size() : 0, ' ') + "  " + who + "\n";
    };
    // Quiet output keeps the rows and drops the header line.
    s.text = mode == DisplayMode::QUIET ? "" : row("TIME", "OPERATION", "USER");
    for (const auto& e : entries) {
      const std::string op =
          e.at("operation").is_null() ? "?" : e.at("operation").get<std::string>();
      s.text +=
          row(utcTime(e.at("time").get<std::uint64_t>()), op, e.at("user").get<std::string>());
    }
  };
  return r;
}

Request versionRequest(const Args& a, DisplayMode mode) {
  const UserType user = a.user.empty() ? UserType::NORMAL : parseUser(a.user);
  Request r = engineRequest("version", [pw = a.password, user](ReportSink sink) {
    return versionTask(pw, user, std::move(sink));
  });
  r.conclude = [mode](Summary& s) {
    std::string v;
    for (const auto& w : s.values.at("words")) {
      // Words are joined with dots: [1, 4, 2] gives "1.4.2".
      v += (v.empty() ? "" : ".") + std::to_string(w.get<std::uint32_t>());
    }
    s.values["version"] = v;
    s.text = mode == DisplayMode::QUIET ? v : "Firmware version " + v;
  };
  return r;
}

Request callRequest(const Args& a, DisplayMode /*mode*/) {
  const std::uint8_t index = parseIndex(a.index);
  // The count is checked here and not by CLI11; fewer than 15 words, none included, are passed on
  // as given.
  if (a.words.size() > kMaxCallWords) {
    throw UsageError("call takes at most " + std::to_string(kMaxCallWords) +
                     " words (the lock's mailbox holds 16, the first is the header); " +
                     std::to_string(a.words.size()) + " given");
  }
  Words words;
  for (const std::string& w : a.words) {
    words.push_back(parseWord(w));
  }
  const UserType user = a.user.empty() ? UserType::NORMAL : parseUser(a.user);
  Request r = engineRequest("call", [pw = a.password, user, index, words](ReportSink sink) {
    return callTask(pw, user, index, words, std::move(sink));
  });
  r.conclude = [](Summary& s) { s.text = wordsText(s.values.at("words")); };
  return r;
}

// The sim subcommands change the state file only; nothing is sent.
int simCommand(const std::string& action, const Args& a, Display& display) {
  // The same default path as lockOptions, so the sim commands and the lock commands share one
  // file.
  const std::filesystem::path path =
      a.state.empty() ? defaultStatePath() : std::filesystem::path(a.state);
  Summary s;
  s.command = "sim " + action;
  if (action == "reset") {
    checkNewPassword(a.simPassword, "password");
    checkNewPassword(a.simSecret, "supervisor secret");
    sim::LockConfig config;
    config.password = a.simPassword;
    config.supervisorSecret = a.simSecret;
    if (!a.simId.empty()) {
      config.id = parseId(a.simId);
    }
    config.isNew = !a.simNotNew;
    config.locked = !a.simUnlocked;
    SimState fresh;
    fresh.path = path;
    // wait=true is given to StateFileLock on the state's path; the reset keeps no content of the
    // old file.
    fresh.lock = std::make_shared<sim::StateFileLock>(path, /*wait=*/true);
    // A deliberate reset replaces whatever is there, a damaged file included.
    saveSimState(fresh, sim::initialState(config), /*force=*/true);
    // initialState is called again with the same config, so the values printed match what was
    // saved.
    s.values = stateJson(sim::initialState(config));
    s.message = "Simulated lock reset in " + path.string() + ".";
    return display.finish(s);
  }
  // Log entries are parsed before the file is loaded, so a bad entry fails without touching the
  // state.
  std::vector<sim::LogEntry> entries;
  for (const std::string& text : a.logEntries) {
    entries.push_back(parseLogEntry(text));
  }
  SimState loaded = loadSimState(path);
  sim::LockState state = loaded.state;
  // show only reads: it returns before the save below.
  if (action == "show") {
    s.values = stateJson(state);
    s.values["file"] = path.string();
    s.values["fileExists"] = loaded.existed;
    s.text = s.values.dump(2);
    return display.finish(s);
  }
  if (action == "set-password") {
    checkNewPassword(a.simPassword, "password");
    // The stored key is derived by DeviceManager::enc from the 16-byte form of the password and
    // the lock's id and new flag.
    state.key = DeviceManager::enc(DeviceManager::toFixed16(a.simPassword),
                                   DeviceInfo(state.id, state.isNew));
    s.message = "The simulated lock now opens with the given password.";
  } else if (action == "set-secret") {
    checkNewPassword(a.simSecret, "supervisor secret");
    // Unlike the password, the secret is stored in its 16-byte form with no derivation.
    state.supervisorKey = DeviceManager::toFixed16(a.simSecret);
    s.message = "The simulated lock's supervisor secret is set.";
  } else if (action == "set-log") {
    // With no ENTRY arguments `entries` is empty and the log is emptied.
    state.log = entries;
    s.message = "The simulated lock's log holds " + std::to_string(entries.size()) + " entries.";
  }
  saveSimState(loaded, state, /*force=*/true);
  s.values = stateJson(state);
  return display.finish(s);
}

bool wantsJson(int argc, char** argv) {
  // argv is scanned before parsing because a parse error must be reported as JSON too, and then
  // a.json may not yet be set. Only the exact word "--json" counts.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      return true;
    }
  }
  return false;
}

// One line for bad input (and, with --json, the same as a JSON object on stdout). `help` names
// the help that explains the usage, for mistakes on the command line itself.
int usageError(const std::string& command, const std::string& message, bool json,
               const std::string& help = "") {
  if (json) {
    // Display is built only here, on this path, so that the JSON document carries USAGE and the
    // message; the same line also goes to stderr.
    Display display(DisplayMode::JSON, false);
    Summary s;
    s.command = command;
    s.code = ExitCode::USAGE;
    s.message = message;
    std::cerr << "tavrix: " << message << '\n';
    return display.finish(s);
  }
  // Example: "tavrix: unknown command 'raed' for custom-data (see tavrix custom-data --help)".
  std::cerr << "tavrix: " << message << (help.empty() ? "" : " (see " + help + ")") << '\n';
  return code(ExitCode::USAGE);
}

std::size_t editDistance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in one row: row[j] is the distance between the first i characters of
  // a and the first j of b, and `diagonal` holds the previous row's row[j-1].
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Deletion, insertion or substitution, whichever is cheapest. Example: "scna" against "scan"
      // is 2, since a swap costs two substitutions.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name closest to a mistyped one, if it is close enough to be meant.
std::optional<std::string> closest(const std::string& word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // The limit grows with the word: up to 8 characters a distance of 2 is accepted, at 9 to 11 a
  // distance of 3. Distances must be below this bound.
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string& name : names) {
    const std::size_t d = editDistance(word, name);
    // Strictly less, so on a tie the first name in order is kept.
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

// The subcommand the command line reached: the deepest one CLI11 parsed.
CLI::App* deepest(CLI::App* app) {
  const std::vector<CLI::App*> parsed = app->get_subcommands();
  // Follows the first parsed subcommand down, as only one subcommand is parsed on each level.
  return parsed.empty() ? app : deepest(parsed.front());
}

std::string helpCommand(CLI::App* app) {
  std::vector<std::string> names;
  // Walks up to the root, putting names in front, and leaves out the root's own name: "custom-data
  // write" gives "tavrix custom-data write --help".
  for (CLI::App* a = app; a->get_parent() != nullptr; a = a->get_parent()) {
    names.insert(names.begin(), a->get_name());
  }
  std::string text = "tavrix";
  for (const std::string& name : names) {
    text += " ";
    text += name;
  }
  return text + " --help";
}

// The command line's unknown word, named with what was probably meant.
std::string unknownWord(CLI::App* at, const std::string& word) {
  std::vector<std::string> names;
  // A single "-" counts as a word, not as an option.
  const bool option = word.size() > 1 && word[0] == '-';
  if (option) {
    // Options from every level up to the root are offered, since the common options are accepted
    // after the command as well.
    for (CLI::App* a = at; a != nullptr; a = a->get_parent()) {
      for (const CLI::Option* o : a->get_options()) {
        for (const std::string& n : o->get_lnames()) {
          names.push_back("--" + n);
        }
      }
    }
  } else {
    for (const CLI::App* sub : at->get_subcommands({})) {
      names.push_back(sub->get_name());
    }
  }
  // "--tiemout=5" is compared as "--tiemout"; a word without '=' is kept whole.
  const std::string bare = word.substr(0, word.find('='));
  // Where no subcommands exist to name, the word is an extra argument, not a mistyped command.
  std::string text = option          ? "unknown option '" + bare + "'"
                     : names.empty() ? "unexpected argument '" + word + "'"
                                     : "unknown command '" + word + "'";
  if (const auto guess = closest(bare, names)) {
    text += "; did you mean '" + *guess + "'?";
  } else if (!option && !names.empty()) {
    // Without a guess, the command it was given to is named, unless that is the root.
    text += at->get_parent() == nullptr ? "" : " for " + at->get_name();
  }
  return text;
}

// The names of a command's subcommands, "a, b or c".
std::string namesOf(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app->get_subcommands({})) {
    names.push_back(sub->get_name());
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last pair is joined by " or ", the others by ", ": one name alone, "a or b", "a, b or
    // c".
    out += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// The common options, one line each, for the end of every subcommand's help.
std::string commonOptionsText(const CLI::App& app) {
  std::string out = "Common options (before or after the command):\n";
  auto add = [&out](const CLI::Option* o) {
    // Help and version are left out, and so is any option without a name.
    if (o->get_name() == "--help" || o->get_name() == "--version" || o->get_name().empty()) {
      return;
    }
    std::string names = o->get_name(false, true);
    // Options that take a value show their type name after their names.
    names += o->get_type_size() != 0 ? " " + o->get_type_name() : "";
    out += "  ";
    out += names;
    // Names are padded to 24 columns, with at least one space when longer.
    out.append(names.size() < 24 ? 24 - names.size() : 1, ' ');
    out += o->get_description();
    out += "\n";
  };
  for (const CLI::Option* o : app.get_options()) {
    add(o);
  }
  return out + "Exit codes and more: tavrix --help";
}

// The password a command needs: from the option or the environment, standard input, or the
// terminal. Empty when none was given and there is no way to ask.
std::string obtain(CLI::Option* option, std::string value, bool fromStdin,
                   const std::string& what) {
  // A set environment variable counts even when it is empty; either way CLI11 has already put the
  // value into `value`.
  if (option->count() > 0 || std::getenv(option->get_envname().c_str()) != nullptr) {
    return value;
  }
  if (fromStdin) {
    return readPasswordLine(what);
  }
  if (isatty(STDIN_FILENO) != 0) {
    std::string prompt = what;
    // The first letter is raised for the prompt: "new password" asks "New password: ".
    prompt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt[0])));
    return promptPassword(prompt + ": ");
  }
  // With no value, no --password-stdin and no terminal on stdin, this throws instead of returning
  // an empty value; the message offers --password-stdin only for --password.
  throw UsageError(option->get_name() + " is required (or " + option->get_envname() +
                   (option->get_name() == "--password" ? ", --password-stdin" : "") +
                   ", or a terminal to type it on)");
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  CLI::App app("tavrix: open and manage battery-less NFC locks, simulated or real.", "tavrix");
  app.set_version_flag("--version", std::string("tavrix ") + TAVRIX_CLI_VERSION);
  // No require_subcommand: then a mistyped command is reported by its name.
  app.fallthrough();
  app.footer(kFooter);
  app.get_formatter()->column_width(34);

  app.add_option("--device", a.device,
                 "A real reader through libnfc (connection string, e.g. pn532_uart:/dev/ttyUSB0), "
                 "or through PC/SC: 'pcsc' for the first reader, 'pcsc:<part of its name>'; "
                 "without it the simulated lock");
  app.add_option("--state", a.state,
                 "The simulated lock's state file (default: $XDG_STATE_HOME/tavrix/"
                 "simulated-lock.json or ~/.local/state/tavrix/simulated-lock.json)");
  app.add_option("--timeout", a.timeout,
                 "Seconds to wait for a lock, and for any progress once found (default 10)");
  app.add_flag("--trace", a.trace,
               "Every raw exchange in hex on stderr, annotated; for the simulated lock also the "
               "frames it deciphered");
  app.add_flag("--json", a.json,
               "One JSON document on stdout with the outcome, values and reports");
  app.add_flag("-q,--quiet", a.quiet, "Only the values read, bare, and errors");
  app.add_flag("-v,--verbose", a.verbose,
               "Also the texts a phone would show in its scanning sheet, and the reader "
               "library's own log");
  auto* simGroup = app.add_option_group("Simulated lock trouble");
  simGroup->add_flag("--sim-away", a.simAway, "No lock comes into the field");
  simGroup->add_option("--sim-leave-at", a.simLeaveAt,
                       "The lock leaves the field at this raw exchange (from 1)");
  simGroup->add_option("--sim-latency", a.simLatency, "Milliseconds each raw exchange takes");

  RequestBuilder builder;
  std::string simAction;
  // The password options of each command, checked once the command is known.
  struct PasswordNeed {
    CLI::App* command;
    CLI::Option* option;
    std::string what;  // "password", "new password", "supervisor secret"
    bool required = true;
  };
  std::vector<PasswordNeed> needs;

  auto lockCommand = [&](const std::string& name, const std::string& description,
                         const RequestBuilder& b) {
    CLI::App* sub = app.add_subcommand(name, description);
    // Parsing a subcommand stores its builder; the request itself is built after the passwords are
    // read.
    sub->callback([&builder, b] { builder = b; });
    return sub;
  };
  auto passwordOption = [&](CLI::App* sub, bool required, const std::string& what,
                            bool isNew = false) {
    // Every lock command binds --password to the same field; only one command is parsed in a run.
    CLI::Option* o = sub->add_option("--password", a.password,
                                     what +
                                         " (visible to other users on the command line: prefer "
                                         "--password-stdin, TAVRIX_PASSWORD or the prompt)")
                         ->envname("TAVRIX_PASSWORD");
    sub->add_flag("--password-stdin", a.passwordStdin,
                  "Read the password from the first line of standard input");
    // "new password" later selects checkNewPassword instead of a warning.
    needs.push_back({sub, o, isNew ? "new password" : "password", required});
  };
  auto userOption = [&a](CLI::App* sub, const std::string& fallback) {
    sub->add_option("--user", a.user, "normal or supervisor (default " + fallback + ")");
  };

  lockCommand("scan", "Wait for a lock; print its identity, new flag and signal strength",
              scanRequest);
  for (const auto& [name, ctrl] : {std::pair{"unlock", Ctrl::UNLOCK}, {"lock", Ctrl::LOCK}}) {
    CLI::App* sub =
        lockCommand(name,
                    std::string(name == std::string("unlock") ? "Unlock" : "Lock") +
                        " the lock, following its charging and its motor",
                    [ctrl = ctrl, name = std::string(name)](const Args& args, DisplayMode) {
                      return hostRequest(name, [pw = args.password, ctrl](IOSNFCHelper& h) {
                        ctrl == Ctrl::UNLOCK ? h.unlock(pw) : h.lock(pw);
                      });
                    });
    passwordOption(sub, true, "The lock's password");
  }
  {
    CLI::App* sub =
        lockCommand("set-key", "Give the lock a new password", [](const Args& args, DisplayMode) {
          return hostRequest("set-key", [pw = args.password, secret = args.secret](
                                            IOSNFCHelper& h) { h.setKey(pw, secret); });
        });
    // For set-key, --password is the new password, checked strictly; --secret authorises it.
    passwordOption(sub, true, "The new password, 1 to 16 bytes", /*isNew=*/true);
    CLI::Option* secret =
        sub->add_option("--secret", a.secret, "The supervisor secret that authorises the change")
            ->envname("TAVRIX_SECRET");
    needs.push_back({sub, secret, "supervisor secret"});
  }
  CLI::App* customData =
      app.add_subcommand("custom-data", "Write or read the lock's 56 data bytes");
  {
    CLI::App* write =
        customData->add_subcommand("write", "Write exactly 56 bytes from FILE (- for stdin)");
    write->add_option("FILE", a.source, "The file holding the 56 bytes, or -")->required();
    // custom-data has no builder of its own: only write and read set one.
    write->callback([&builder] { builder = customDataWrite; });
    CLI::App* read =
        customData->add_subcommand("read", "Read the 56 bytes (hex on stdout, or to a file)");
    read->add_option("-o,--output", a.output, "Write the raw bytes to this file (- for stdout)");
    read->callback([&builder] { builder = customDataRead; });
  }
  {
    CLI::App* sub = lockCommand("params", "Write the motor parameters", paramsRequest);
    passwordOption(sub, true, "The lock's password");
    userOption(sub, "supervisor");
    sub->add_option("--method", a.method, "single, voltage or timer")->required();
    sub->add_option("--voltage", a.voltage, "Clamping voltage: low, medium or high")->required();
    sub->add_option("--runtime", a.runtime, "Total motor run time (0 to 65535)")->required();
    sub->add_option("--p1", a.p1, "The method's first value (0 to 65535)")->required();
    sub->add_option("--p2", a.p2, "The method's second value (0 to 65535, default 0)");
  }
  {
    CLI::App* sub = lockCommand("log", "Read the access log", logRequest);
    passwordOption(sub, true, "The lock's password");
    userOption(sub, "normal");
  }
  {
    CLI::App* sub = lockCommand("version", "Read the firmware version", versionRequest);
    passwordOption(sub, true, "The lock's password");
    userOption(sub, "normal");
  }
  {
    CLI::App* sub = lockCommand(
        "call",
        "Call lock function INDEX (0-255) with up to 15 32-bit WORDs; prints the 16 answer "
        "words",
        callRequest);
    // Not required: it is read only when given, or with --password-stdin.
    passwordOption(sub, false, "A password (the call itself uses no key)");
    userOption(sub, "normal");
    sub->add_option("INDEX", a.index, "The function number, 0 to 255")->required();
    sub->add_option("WORD", a.words, "Up to 15 words to send, decimal or 0x hex");
  }
  CLI::App* simCommands = app.add_subcommand("sim", "Manage the simulated lock's state file");
  {
    CLI::App* sub = simCommands;
    sub->add_subcommand("show", "Print the state")->callback([&simAction] { simAction = "show"; });
    CLI::App* reset = sub->add_subcommand("reset", "Start a new simulated lock");
    // These bind to the sim fields, have no PasswordNeed, and so are never prompted for.
    reset->add_option("--password", a.simPassword, "Its password (default 123456)");
    reset->add_option("--secret", a.simSecret, "Its supervisor secret (default supervisor)");
    reset->add_option("--id", a.simId, "Its identity (decimal or 0x hex)");
    reset->add_flag("--not-new", a.simNotNew, "It no longer reports itself as new");
    reset->add_flag("--unlocked", a.simUnlocked, "It starts unlocked");
    reset->callback([&simAction] { simAction = "reset"; });
    CLI::App* setPassword = sub->add_subcommand("set-password", "Give it another password");
    setPassword->add_option("PASSWORD", a.simPassword)->required();
    setPassword->callback([&simAction] { simAction = "set-password"; });
    CLI::App* setSecret = sub->add_subcommand("set-secret", "Give it another supervisor secret");
    setSecret->add_option("SECRET", a.simSecret)->required();
    setSecret->callback([&simAction] { simAction = "set-secret"; });
    CLI::App* setLog = sub->add_subcommand("set-log", "Replace its log (no entries: empty it)");
    setLog->add_option("ENTRY", a.logEntries, "TIME,USER,lock|unlock (TIME in seconds since 1970)");
    setLog->callback([&simAction] { simAction = "set-log"; });
  }
  // Every subcommand's help ends with the common options instead of the long footer.
  const std::string common = commonOptionsText(app);
  // Two levels are covered: the commands and their own subcommands (custom-data write, sim reset,
  // ...).
  for (CLI::App* sub : app.get_subcommands({})) {
    sub->footer(common);
    for (CLI::App* inner : sub->get_subcommands({})) {
      inner->footer(common);
    }
  }

  const bool json = wantsJson(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version arrive as parse errors with exit code 0; app.exit prints them.
    if (e.get_exit_code() == 0) {
      return app.exit(e);  // --help, --version
    }
    CLI::App* at = deepest(&app);
    const std::vector<std::string> rest = app.remaining();
    // Leftover words mean an unknown command or option, which is named with a guess; otherwise
    // CLI11's own message is used.
    const std::string message = rest.empty() ? std::string(e.what()) : unknownWord(at, rest[0]);
    return usageError("", message, json, helpCommand(at));
  }

  // Parsing succeeded without reaching a command: either a group without its subcommand or nothing
  // at all.
  if (!builder && simAction.empty()) {
    for (CLI::App* group : {customData, simCommands}) {
      if (group->parsed()) {
        return usageError(group->get_name(),
                          group->get_name() + " needs a command: " + namesOf(group), a.json,
                          helpCommand(group));
      }
    }
    return usageError("", "a command is required: " + namesOf(&app), a.json, "tavrix --help");
  }
  const DisplayMode mode = displayMode(a);
  // Error summaries need a command name; for lock commands it is known only once the request is
  // built.
  std::string command = simAction.empty() ? "" : "sim " + simAction;
  try {
    for (const PasswordNeed& need : needs) {
      const bool given =
          need.option->count() > 0 || std::getenv(need.option->get_envname().c_str()) != nullptr;
      // Needs of commands not given are skipped, and so is an optional password that was neither
      // given nor asked for on stdin.
      if (!need.command->parsed() || (!need.required && !given && !a.passwordStdin)) {
        continue;
      }
      const bool secret = need.what == "supervisor secret";
      std::string& value = secret ? a.secret : a.password;
      // --password-stdin never feeds the secret; that comes from its option, TAVRIX_SECRET or the
      // prompt.
      value = obtain(need.option, value, a.passwordStdin && !secret, need.what);
      if (need.what == "new password") {
        checkNewPassword(value, need.what);
      } else {
        warnLongPassword(value, need.what);
      }
    }
    Display display(mode, a.trace, a.verbose);
    if (!simAction.empty()) {
      return simCommand(simAction, a, display);
    }
    // Options are checked and the request built before runOnLock, so a bad timeout, device or
    // input file fails with USAGE before anything is sent.
    const Options options = lockOptions(a);
    const Request request = builder(a, mode);
    command = request.command;
    // Scan's identity is its result, so the discovery report would only repeat it.
    if (command == "scan") {
      display.showDiscovery = false;  // the lock is the result itself
    }
    return runOnLock(options, request, display);
  } catch (const UsageError& e) {
    return usageError(command, e.what(), a.json);
  } catch (const std::exception& e) {
    std::cerr << "tavrix: " << e.what() << '\n';
    return code(ExitCode::INTERNAL);
  }
}
