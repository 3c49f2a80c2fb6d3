/*
 * Converts LockState to a versioned JSON document and back, checking each field's type and range
 * and then the state as a whole with validate. Files are written to a hidden temporary file in the
 * target's folder, which takes the old file's owner and mode, is synced, renamed over the target,
 * and followed by a sync of the folder, so a reader sees either the old content or the new.
 * Symlinks are followed first so that the rename replaces the file a link points at, not the link.
 * StateFileLock uses flock on the folder so processes can take turns.
 */
#include "tavrix/sim/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tavrix/sim/trace.h"
#include "tavrix/sim/wire.h"

namespace tavrix::sim {
namespace {

using nlohmann::json;

// A file must carry exactly this marker and version to be loaded; anything else is rejected before
// any field is read.
constexpr const char* kFormat = "tavrix-simulated-lock";
constexpr int kVersion = 1;

// Takes toHex's text, removes every space and lowercases the letters, giving one unbroken
// lowercase hex string.
std::string lowerHex(const Bytes& b) {
  std::string out = toHex(b);
  std::erase(out, ' ');
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Every content problem ends up here, so all rejections share one exception type and one prefix.
[[noreturn]] void reject(const std::string& what) {
  throw StateFileError("Not a usable lock state file: " + what);
}

// `where` is a path prefix: with "motor." a missing "method" is reported as 'motor.method'.
const json& field(const json& object, const char* name, const std::string& where) {
  const auto it = object.find(name);
  if (it == object.end()) {
    reject("missing field '" + where + name + "'");
  }
  return *it;
}

bool boolean(const json& object, const char* name, const std::string& where = "") {
  const json& v = field(object, name, where);
  if (!v.is_boolean()) {
    reject("'" + where + name + "' must be true or false");
  }
  return v.get<bool>();
}

std::uint64_t unsignedNumber(const json& object, const char* name, std::uint64_t max,
                             const std::string& where = "") {
  const json& v = field(object, name, where);
  // Negative numbers and fractions fail is_number_unsigned; for example, 70000 against a max of
  // 0xFFFF is out of range.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    reject("'" + where + name + "' must be a whole number from 0 to " + std::to_string(max));
  }
  return v.get<std::uint64_t>();
}

Bytes hexBytes(const json& object, const char* name, std::size_t maxBytes,
               const std::string& where = "") {
  const json& v = field(object, name, where);
  if (!v.is_string()) {
    reject("'" + where + name + "' must be a hex string");
  }
  const std::string& text = v.get_ref<const std::string&>();
  // The length is checked before decoding, so an odd count or more than 2 × maxBytes characters is
  // rejected without scanning.
  if (text.size() % 2 != 0 || text.size() / 2 > maxBytes) {
    reject("'" + where + name + "' has the wrong length");
  }
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int byte = 0;
    for (char c : {text[i], text[i + 1]}) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isxdigit(u)) {
        reject("'" + where + name + "' is not hex");
      }
      // For example, "4f" gives 4, then 4 × 16 + 15 = 79.
      byte = byte * 16 + (std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10);
    }
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

Bytes exactHex(const json& object, const char* name, std::size_t bytes) {
  // hexBytes already caps the length at `bytes`; this also rejects short values, so a 16-byte key
  // must be exactly 32 hex characters.
  Bytes out = hexBytes(object, name, bytes);
  if (out.size() != bytes) {
    reject("'" + std::string(name) + "' must hold " + std::to_string(bytes) + " bytes");
  }
  return out;
}

const json& array(const json& object, const char* name) {
  const json& v = field(object, name, "");
  if (!v.is_array()) {
    reject("'" + std::string(name) + "' must be a list");
  }
  return v;
}

// Every field is range-checked to the width of its member before the cast, so no cast truncates.
MotorParameters motorFrom(const json& j) {
  if (!j.is_object()) {
    reject("'motor' must be an object");
  }
  constexpr std::uint64_t k16 = 0xFFFF;
  const std::string at = "motor.";
  MotorParameters m;
  m.method = static_cast<std::uint8_t>(unsignedNumber(j, "method", 0xFF, at));
  m.clampingVoltage = static_cast<std::uint16_t>(unsignedNumber(j, "clampingVoltage", k16, at));
  m.voltageP1 = static_cast<std::uint16_t>(unsignedNumber(j, "voltageP1", k16, at));
  m.voltageP2 = static_cast<std::uint16_t>(unsignedNumber(j, "voltageP2", k16, at));
  m.timerP1 = static_cast<std::uint16_t>(unsignedNumber(j, "timerP1", k16, at));
  m.timerP2 = static_cast<std::uint16_t>(unsignedNumber(j, "timerP2", k16, at));
  m.singleP1 = static_cast<std::uint16_t>(unsignedNumber(j, "singleP1", k16, at));
  m.totalMotorRuntime = static_cast<std::uint16_t>(unsignedNumber(j, "totalMotorRuntime", k16, at));
  return m;
}

LogEntry logEntryFrom(const json& j, std::size_t i) {
  // The prefix names the entry, for example "log[3].", so an error points to the bad element.
  const std::string at = "log[" + std::to_string(i) + "].";
  if (!j.is_object()) {
    reject("'log' entries must be objects");
  }
  LogEntry e;
  e.time = unsignedNumber(j, "time", std::numeric_limits<std::uint64_t>::max(), at);
  const Bytes user = hexBytes(j, "user", kMaxLogNameBytes, at);
  e.user.assign(user.begin(), user.end());
  e.operation = static_cast<std::uint8_t>(unsignedNumber(j, "operation", 0xFF, at));
  return e;
}

}  // namespace

// Keys come out in alphabetical order, because nlohmann::json keeps object keys sorted by default;
// the order in this initializer does not matter.
std::string stateToJson(const LockState& s) {
  json log = json::array();
  for (const LogEntry& e : s.log) {
    log.push_back({{"time", e.time},
                   {"user", lowerHex(Bytes(e.user.begin(), e.user.end()))},
                   {"operation", e.operation}});
  }
  const MotorParameters& m = s.motor;
  json j = {
      {"format", kFormat},
      {"version", kVersion},
      {"id", lowerHex(wire::bigEndian(s.id, 8))},
      {"isNew", s.isNew},
      {"key", lowerHex(s.key)},
      {"supervisorKey", lowerHex(s.supervisorKey)},
      {"firmwareVersion", s.firmwareVersion},
      {"locked", s.locked},
      {"motor",
       {{"method", m.method},
        {"clampingVoltage", m.clampingVoltage},
        {"voltageP1", m.voltageP1},
        {"voltageP2", m.voltageP2},
        {"timerP1", m.timerP1},
        {"timerP2", m.timerP2},
        {"singleP1", m.singleP1},
        {"totalMotorRuntime", m.totalMotorRuntime}}},
      {"customData", s.customData},
      {"log", log},
  };
  // Two-space indentation and a trailing newline.
  return j.dump(2) + "\n";
}

LockState stateFromJson(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // Empty text gets its own message; otherwise the parser's byte offset is reported against the
    // total length.
    reject(text.empty() ? std::string("it is empty")
                        : "not JSON (it breaks off or goes wrong at byte " +
                              std::to_string(e.byte) + " of " + std::to_string(text.size()) + ")");
  } catch (const json::exception&) {
    reject("not JSON");
  }
  if (!j.is_object()) {
    reject("not a JSON object");
  }
  const json& format = field(j, "format", "");
  if (!format.is_string() || format.get_ref<const std::string&>() != kFormat) {
    reject(std::string("the format marker is not '") + kFormat + "'");
  }
  const json& version = field(j, "version", "");
  // Only the integer 1 passes: 1.0 parses as a floating-point number and fails is_number_integer.
  if (!version.is_number_integer() || version.get<std::int64_t>() != kVersion) {
    reject("unsupported version (this lock reads version " + std::to_string(kVersion) + ")");
  }

  LockState s;
  // Fields are read in a fixed order, and the first problem found throws, so only one error is
  // reported per load.
  s.id = wire::number(exactHex(j, "id", 8));
  s.isNew = boolean(j, "isNew");
  s.key = exactHex(j, "key", 16);
  s.supervisorKey = exactHex(j, "supervisorKey", 16);
  s.firmwareVersion = static_cast<std::uint32_t>(unsignedNumber(j, "firmwareVersion", 0xFFFFFFFF));
  s.locked = boolean(j, "locked");
  s.motor = motorFrom(field(j, "motor", ""));

  const json& custom = array(j, "customData");
  if (custom.size() != kCustomDataWords) {
    reject("'customData' must hold 14 words");
  }
  for (std::size_t i = 0; i < kCustomDataWords; ++i) {
    const json& w = custom[i];
    if (!w.is_number_unsigned() || w.get<std::uint64_t>() > 0xFFFFFFFF) {
      reject("'customData' words must be whole numbers from 0 to 4294967295");
    }
    s.customData[i] = static_cast<std::uint32_t>(w.get<std::uint64_t>());
  }

  const json& log = array(j, "log");
  // The length is checked before any entry is parsed, so an oversized log is rejected without
  // building it.
  if (log.size() > kMaxLogEntries) {
    reject("the log holds more than 65535 entries");
  }
  for (std::size_t i = 0; i < log.size(); ++i) {
    s.log.push_back(logEntryFrom(log[i], i));
  }

  // Validation runs last, once every field has the right type and range; its message becomes the
  // rejection reason.
  if (auto problem = validate(s)) {
    reject(*problem);
  }
  return s;
}

// Follows a chain of symlinks, resolving relative link targets against the link's own folder: /a/s
// → ../b/t gives /a/../b/t. A path that cannot be examined, or a link that cannot be read, is
// returned as it is.
std::filesystem::path stateFileTarget(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // A bounded walk: a loop of symlinks ends at the system's own limit.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
      return target;
    }
    const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) {
      return target;
    }
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

namespace {

// Turns an errno value into the system's message text.
std::string reason(int error) {
  return std::system_category().message(error);
}

[[noreturn]] void accessFailure(const std::string& what, int error) {
  throw StateFileAccessError(what + ": " + reason(error));
}

// A bare file name has no parent, so "state.json" maps to ".".
std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a late write may bring.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Keeps writing after partial writes and retries on EINTR. A zero-byte write counts as failure so
// the loop cannot spin forever.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StateFileLock::StateFileLock(const std::filesystem::path& path, bool wait) {
  // The folder is locked rather than the file: the file is replaced on every save, and a
  // companion lock file would litter folders that are only read. A folder not made yet is
  // covered by the nearest one that exists, so two first runs take turns too.
  std::filesystem::path folder = folderOf(stateFileTarget(path));
  // Walks up from the target's folder until some ancestor opens, stopping at the root or when no
  // relative part is left.
  for (;;) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 || !folder.has_relative_path() || folder == folder.parent_path()) {
      break;
    }
    folder = folder.parent_path();
  }
  if (fd_ < 0) {
    acquired_ = true;  // nothing to lock on: go on as before locks existed
    return;
  }
  // Tries without blocking first; when wait is false, a lock held elsewhere leaves acquired_ false
  // and the constructor returns.
  acquired_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  if (!acquired_ && wait) {
    this->wait();
  }
}

void StateFileLock::wait() {
  // Interrupted waits wait again; a file system without locks goes on as before locks existed.
  while (!acquired_) {
    // The loop exits once flock succeeds or fails with any error other than EINTR.
    acquired_ = ::flock(fd_, LOCK_EX) == 0 || errno != EINTR;
  }
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
  }
}

void writeStateFile(const std::filesystem::path& path, const LockState& state) {
  const std::filesystem::path target = stateFileTarget(path);
  const std::filesystem::path folder = folderOf(target);
  const std::string name = "the lock state file " + path.string();

  // stat follows links, but target is already resolved, so this sees the real file's owner and
  // mode.
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) {
    throw StateFileAccessError("Cannot write " + name + ": it is a folder");
  }
  // rename needs write access to the folder, not to the file, so without this check a read-only
  // file could still be replaced.
  if (existed && ::access(target.c_str(), W_OK) != 0) {
    accessFailure("Cannot write " + name, errno);
  }

  // The temporary file sits in the same folder so the rename stays within one file system; the
  // leading dot hides it, and mkstemp fills in the XXXXXX.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  Descriptor out(::mkstemp(temporary.data()));
  if (out.get() < 0) {
    accessFailure("Cannot write " + name + " (in the folder " + folder.string() + ")", errno);
  }
  // Removes the temporary file before throwing; the descriptor itself is closed when `out` is
  // destroyed.
  auto fail = [&](const std::string& what, int error) {
    ::unlink(temporary.c_str());
    accessFailure(what, error);
  };
  if (existed) {
    // The owner is changed only when it differs from the caller's effective ids, so saving one's
    // own file needs no privilege. If the change fails, the save fails instead of quietly taking
    // over the file.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(out.get(), old.st_uid, old.st_gid) != 0) {
      fail("Cannot write " + name + " without changing its owner", errno);
    }
    // Copies the permission and special bits; without this, the new file would keep mkstemp's
    // owner-only mode.
    if (::fchmod(out.get(), old.st_mode & 07777) != 0) {
      fail("Cannot write " + name, errno);
    }
  }
  // Data is synced before the rename, so the new name never points at content that is not yet on
  // the disk.
  if (!writeAll(out.get(), stateToJson(state)) || ::fsync(out.get()) != 0) {
    fail("Cannot write " + name, errno);
  }
  // Errors from close are checked too, because a late write failure can show up only here.
  if (out.close() != 0) {
    fail("Cannot write " + name, errno);
  }
  // rename replaces the target in one step, so readers see either the old file or the new one,
  // never a partial write.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    fail("Cannot write " + name, errno);
  }
  // The rename itself lasts once the folder is on the disk too.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If the folder cannot be opened or synced, this is ignored: the file has already been replaced.
  if (dir.get() >= 0) {
    ::fsync(dir.get());
  }
}

LockState readStateFile(const std::filesystem::path& path) {
  const std::string name = "the lock state file " + path.string();
  // open follows symlinks itself, so there is no need to call stateFileTarget here.
  Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    accessFailure("Cannot read " + name, errno);
  }
  struct stat st {};
  // Opening a folder read-only can succeed, so the type is checked explicitly; if fstat fails,
  // this check is skipped and the read fails instead.
  if (::fstat(in.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw StateFileAccessError("Cannot read " + name + ": it is a folder, not a file");
  }
  std::string text;
  char buffer[8192];
  // Reads until end of file and retries on EINTR, so the whole file is in `text` before any
  // parsing.
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      accessFailure("Cannot read " + name, errno);
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Parse and validation problems are thrown as StateFileError, separate from the access errors
  // above.
  return stateFromJson(text);
}

}  // namespace tavrix::sim
