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

constexpr const char* kFooter = R"(Examples (the simulated lock, whose state lives in a file):
  tavrix scan
  tavrix set-key --password 654321 --secret supervisor
  tavrix unlock --password 654321
  tavrix log --password 654321 --json
  tavrix custom-data write data.bin
  tavrix call 4 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0
  tavrix --device pn532_uart:/dev/ttyUSB0 unlock --password 123456
  tavrix --device pcsc:acr122 unlock --password 123456

Passwords may also come from TAVRIX_PASSWORD and TAVRIX_SECRET.

Exit codes:
  0    the operation succeeded
  2    bad usage or bad input (nothing was sent)
  3    the lock refused: wrong password or secret
  4    a failed exchange, a lost tag, or the lock reported an error
  5    no lock found before the time-out
  6    no reader, or the device cannot be opened
  1    the tool could not finish its own work (a file it could not write)
  130  interrupted (Ctrl-C) before the outcome was known)";

// Everything the command line gave, filled in by CLI11.
struct Args {
  std::string device;
  std::string state;
  double timeout = 10;
  bool trace = false;
  bool json = false;
  bool quiet = false;
  bool simAway = false;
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
  if (a.json) {
    return DisplayMode::JSON;
  }
  if (a.quiet) {
    return DisplayMode::QUIET;
  }
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  return isatty(STDOUT_FILENO) != 0 && !dumb ? DisplayMode::TERMINAL : DisplayMode::LINES;
}

Options lockOptions(const Args& a) {
  Options o;
  if (!a.device.empty()) {
    o.device = a.device;
  }
  o.statePath = a.state.empty() ? defaultStatePath() : std::filesystem::path(a.state);
  if (!(a.timeout > 0) || a.timeout > 86400) {
    throw UsageError("--timeout must be a number of seconds above 0 and at most 86400");
  }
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
    std::snprintf(b, sizeof b, "%02x", unsigned{data[i]});
    out += b;
    out += (i % 16 == 15 || i + 1 == data.size()) ? "\n" : " ";
  }
  return out;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string utcTime(std::uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    return std::to_string(seconds);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string wordsText(const nlohmann::json& words) {
  std::string out;
  std::size_t i = 0;
  for (const auto& w : words) {
    char b[16];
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
  Request r = engineRequest("scan", nullptr);
  r.conclude = [mode](Summary& s) {
    if (mode == DisplayMode::QUIET) {
      s.text = s.values.at("id").get<std::string>();
    }
  };
  return r;
}

Request customDataWrite(const Args& a, DisplayMode /*mode*/) {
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

Request customDataRead(const Args& a, DisplayMode /*mode*/) {
  Request r = hostRequest("custom-data read", [](IOSNFCHelper& h) {
    h.customDataOperation(CustomDataConfig::READ, nullptr);
  });
  r.conclude = [output = a.output](Summary& s) {
    const Bytes data = fromHex(s.values.at("data").get<std::string>());
    if (output.empty()) {
      s.text = hexBlock(data);
    } else {
      writeOutput(output, data);
      s.message += output == "-" ? "" : " Written to " + output + ".";
    }
  };
  return r;
}

Request paramsRequest(const Args& a, DisplayMode /*mode*/) {
  const Parameters p(parseMethod(a.method), parseVoltage(a.voltage),
                     parseU16(a.runtime, "--runtime"), parseU16(a.p1, "--p1"),
                     parseU16(a.p2, "--p2"));
  const UserType user = a.user.empty() ? UserType::SUPERVISOR : parseUser(a.user);
  Request r = engineRequest("params", [pw = a.password, user, p](ReportSink sink) {
    return parametersTask(pw, user, p, std::move(sink));
  });
  r.conclude = [p](Summary& s) { s.values["parameters"] = p.toString(); };
  return r;
}

Request logRequest(const Args& a, DisplayMode /*mode*/) {
  const UserType user = a.user.empty() ? UserType::NORMAL : parseUser(a.user);
  Request r = engineRequest("log", [pw = a.password, user](ReportSink sink) {
    return logTask(pw, user, std::move(sink));
  });
  r.conclude = [](Summary& s) {
    const auto& entries = s.values.at("entries");
    s.text = entries.empty() ? "The log is empty.\n" : "";
    for (const auto& e : entries) {
      const std::string op =
          e.at("operation").is_null() ? "?" : e.at("operation").get<std::string>();
      s.text += utcTime(e.at("time").get<std::uint64_t>()) + "  " + op + "  " +
                e.at("user").get<std::string>() + "\n";
    }
  };
  return r;
}

Request versionRequest(const Args& a, DisplayMode /*mode*/) {
  const UserType user = a.user.empty() ? UserType::NORMAL : parseUser(a.user);
  Request r = engineRequest("version", [pw = a.password, user](ReportSink sink) {
    return versionTask(pw, user, std::move(sink));
  });
  r.conclude = [](Summary& s) {
    std::string v;
    for (const auto& w : s.values.at("words")) {
      v += (v.empty() ? "" : ".") + std::to_string(w.get<std::uint32_t>());
    }
    s.values["version"] = v;
    s.text = "Firmware version " + v;
  };
  return r;
}

Request callRequest(const Args& a, DisplayMode /*mode*/) {
  const std::uint8_t index = parseIndex(a.index);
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
  const std::filesystem::path path =
      a.state.empty() ? defaultStatePath() : std::filesystem::path(a.state);
  Summary s;
  s.command = "sim " + action;
  if (action == "reset") {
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
    // A deliberate reset replaces whatever is there, a damaged file included.
    saveSimState(fresh, sim::initialState(config), /*force=*/true);
    s.values = stateJson(sim::initialState(config));
    s.message = "Simulated lock reset in " + path.string() + ".";
    return display.finish(s);
  }
  std::vector<sim::LogEntry> entries;
  for (const std::string& text : a.logEntries) {
    entries.push_back(parseLogEntry(text));
  }
  SimState loaded = loadSimState(path);
  sim::LockState state = loaded.state;
  if (action == "show") {
    s.values = stateJson(state);
    s.values["file"] = path.string();
    s.values["fileExists"] = loaded.existed;
    s.text = s.values.dump(2);
    return display.finish(s);
  }
  if (action == "set-password") {
    state.key = DeviceManager::enc(DeviceManager::toFixed16(a.simPassword),
                                   DeviceInfo(state.id, state.isNew));
    s.message = "The simulated lock now opens with the given password.";
  } else if (action == "set-secret") {
    state.supervisorKey = DeviceManager::toFixed16(a.simSecret);
    s.message = "The simulated lock's supervisor secret is set.";
  } else if (action == "set-log") {
    state.log = entries;
    s.message = "The simulated lock's log holds " + std::to_string(entries.size()) + " entries.";
  }
  saveSimState(loaded, state, /*force=*/true);
  s.values = stateJson(state);
  return display.finish(s);
}

bool wantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      return true;
    }
  }
  return false;
}

// One line for bad usage (and, with --json, the same as a JSON object on stdout).
int usageError(const std::string& command, const std::string& message, bool json) {
  if (json) {
    Display display(DisplayMode::JSON, false);
    Summary s;
    s.command = command;
    s.code = ExitCode::USAGE;
    s.message = message;
    std::cerr << "tavrix: " << message << '\n';
    return display.finish(s);
  }
  std::cerr << "tavrix: " << message << " (see tavrix --help)\n";
  return code(ExitCode::USAGE);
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
  app.add_flag("--json", a.json, "One JSON object on stdout with the outcome, values and reports");
  app.add_flag("-q,--quiet", a.quiet, "Only the values read, and errors");
  auto* simGroup = app.add_option_group("Simulated lock trouble");
  simGroup->add_flag("--sim-away", a.simAway, "No lock comes into the field");
  simGroup->add_option("--sim-leave-at", a.simLeaveAt,
                       "The lock leaves the field at this raw exchange (from 1)");
  simGroup->add_option("--sim-latency", a.simLatency, "Milliseconds each raw exchange takes");

  RequestBuilder builder;
  std::string simAction;

  auto lockCommand = [&](const std::string& name, const std::string& description,
                         const RequestBuilder& b) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->callback([&builder, b] { builder = b; });
    return sub;
  };
  auto passwordOption = [&a](CLI::App* sub, bool required, const std::string& what) {
    CLI::Option* o = sub->add_option("--password", a.password, what)->envname("TAVRIX_PASSWORD");
    if (required) {
      o->required();
    }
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
    passwordOption(sub, true, "The new password");
    sub->add_option("--secret", a.secret, "The supervisor secret that authorises the change")
        ->envname("TAVRIX_SECRET")
        ->required();
  }
  {
    CLI::App* sub = app.add_subcommand("custom-data", "Write or read the lock's 56 data bytes");
    sub->require_subcommand(1);
    CLI::App* write =
        sub->add_subcommand("write", "Write exactly 56 bytes from FILE (- for stdin)");
    write->add_option("FILE", a.source, "The file holding the 56 bytes, or -")->required();
    write->callback([&builder] { builder = customDataWrite; });
    CLI::App* read = sub->add_subcommand("read", "Read the 56 bytes (hex on stdout, or to a file)");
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
        "call", "Call lock function INDEX (0-255) with 32-bit WORDs; prints the 16 answer words",
        callRequest);
    passwordOption(sub, false, "A password (the call itself uses no key)");
    userOption(sub, "normal");
    sub->add_option("INDEX", a.index, "The function number, 0 to 255")->required();
    sub->add_option("WORD", a.words, "Words to send, decimal or 0x hex");
  }
  {
    CLI::App* sub = app.add_subcommand("sim", "Manage the simulated lock's state file");
    sub->require_subcommand(1);
    sub->add_subcommand("show", "Print the state")->callback([&simAction] { simAction = "show"; });
    CLI::App* reset = sub->add_subcommand("reset", "Start a new simulated lock");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      return app.exit(e);  // --help, --version
    }
    return usageError("", e.what(), wantsJson(argc, argv));
  }

  if (!builder && simAction.empty()) {
    return usageError("",
                      "a command is required: scan, unlock, lock, set-key, custom-data, params, "
                      "log, version, call or sim",
                      a.json);
  }
  const DisplayMode mode = displayMode(a);
  std::string command = simAction.empty() ? "" : "sim " + simAction;
  try {
    Display display(mode, a.trace);
    if (!simAction.empty()) {
      return simCommand(simAction, a, display);
    }
    const Options options = lockOptions(a);
    const Request request = builder(a, mode);
    command = request.command;
    return runOnLock(options, request, display);
  } catch (const UsageError& e) {
    return usageError(command, e.what(), a.json);
  } catch (const std::exception& e) {
    std::cerr << "tavrix: " << e.what() << '\n';
    return code(ExitCode::INTERNAL);
  }
}
