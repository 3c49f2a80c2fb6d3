// The C interface's entry points that take byte arrays, word lists and texts, called the way a
// careless C host might: lengths that do not match, NULL pointers with and without lengths,
// texts that are not UTF-8, output buffers of every size, enumeration values out of range. Every
// call must return one of the interface's codes (a NULL pointer that is needed: the null-argument
// code), never crash or read or write outside what it was given, and on success hand back what
// it was given: the same bytes, words and texts, descriptions cut like snprintf.
//
// Input: up to 32 calls, each a selector byte and its arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tavrix.h>

#include "fuzz/fuzz_support.h"
#include "tavrix/protocol/device_manager.h"

namespace tavrix::fuzz {
namespace {

constexpr std::size_t kMaxCalls = 32;

bool isCode(int rc) {
  return rc == TAVRIX_OK || (rc <= TAVRIX_ERROR_INVALID_ARGUMENT && rc >= TAVRIX_ERROR_INTERNAL);
}

void requireCode(int rc, const char* call) {
  if (!isCode(rc)) {
    std::fprintf(stderr, "%s returned %d\n", call, rc);
    fail("a call returned something that is not one of the interface's codes");
  }
  require(std::strlen(TAVRIXError_lastMessage()) < 4096, "an unreadable last message");
}

// A text the host passes: NULL now and then, otherwise any bytes but NUL (so it may well not be
// UTF-8), terminated.
std::optional<std::string> textFrom(Input& in) {
  const std::uint8_t n = in.byte();
  if (n == 0xFF) {
    return std::nullopt;
  }
  const Bytes b = in.bytes(n % 48);
  std::string s(b.begin(), b.end());
  std::replace(s.begin(), s.end(), '\0', '\x80');
  return s;
}

const char* cText(const std::optional<std::string>& s) {
  return s ? s->c_str() : nullptr;
}

// Bytes the host passes: an exact-size copy (so that ASan sees any read past its end), or NULL
// with a length of the fuzzer's choice.
struct HostBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  const std::uint8_t* get() const { return data.get(); }
};

HostBytes bytesFrom(Input& in, std::size_t max) {
  const std::uint8_t b = in.byte();
  HostBytes out;
  if (b >= 0xF8) {
    out.size = b & 3;  // NULL, perhaps with a length
    return out;
  }
  const Bytes content = in.bytes(b % (max + 1));
  out.size = content.size();
  if (out.size > 0) {
    out.data = std::make_unique<std::uint8_t[]>(out.size);
    std::copy(content.begin(), content.end(), out.data.get());
  }
  return out;
}

// Enumeration values as a host may pass them: mostly valid ones, now and then any int.
int enumFrom(Input& in, int count) {
  const std::uint8_t b = in.byte();
  return b < 0xF0 ? b % count : static_cast<int>(in.word());
}

// A description written like snprintf into a buffer of exactly `size` bytes: the whole text's
// length back, the text cut to size - 1 bytes and terminated, nothing past the buffer.
template <class Describe>
void checkDescription(Input& in, Describe describe) {
  const std::size_t whole = describe(nullptr, 0);
  std::vector<char> full(whole + 1);
  require(describe(full.data(), full.size()) == whole && full[whole] == '\0',
          "a description does not fit the length it reported");
  const std::size_t size = in.byte() % (whole + 3);
  std::unique_ptr<char[]> buf(size > 0 ? new char[size] : nullptr);
  require(describe(buf.get(), size) == whole, "a description's length depends on the buffer");
  if (size > 0) {
    const std::size_t kept = std::min(whole, size - 1);
    require(buf[kept] == '\0' && std::memcmp(buf.get(), full.data(), kept) == 0,
            "a description cut other than snprintf cuts");
  }
}

void dataObjects(Input& in) {
  const HostBytes b = bytesFrom(in, 64);
  TAVRIXData* data = nullptr;
  const bool viaHelper = (in.byte() & 1) != 0;
  const int rc = viaHelper ? TAVRIXIOSNFCHelper_byteArrayToNSData(b.get(), b.size, &data)
                           : TAVRIXData_new(b.get(), b.size, &data);
  requireCode(rc, "making a data object");
  if (b.get() == nullptr && b.size != 0) {
    require(rc == TAVRIX_ERROR_NULL_ARGUMENT, "NULL bytes with a length were not refused");
  } else if (viaHelper && b.size == 0) {
    require(rc == TAVRIX_ERROR_INVALID_ARGUMENT, "an empty byte array was taken");
  } else {
    require(rc == TAVRIX_OK && data != nullptr, "proper bytes were refused");
  }
  if (rc != TAVRIX_OK) {
    return;
  }
  require(TAVRIXData_length(data) == b.size, "a data object of another length");
  require(b.size == 0 ? TAVRIXData_bytes(data) == nullptr
                      : std::memcmp(TAVRIXData_bytes(data), b.get(), b.size) == 0,
          "a data object holds other bytes");
  TAVRIXData* copy = nullptr;
  requireCode(TAVRIXData_copy(data, &copy), "TAVRIXData_copy");
  require(copy != nullptr && TAVRIXData_isSame(data, copy), "a copied handle is another object");

  // Back into a host buffer of any capacity, or none.
  const std::size_t capacity = in.byte() % (b.size + 3);
  std::unique_ptr<std::uint8_t[]> out(capacity > 0 ? new std::uint8_t[capacity] : nullptr);
  std::size_t length = 0;
  const bool nullOut = (in.byte() & 7) == 0;
  const int back =
      TAVRIXIOSNFCHelper_nsDataToByteArray(copy, nullOut ? nullptr : out.get(), capacity, &length);
  requireCode(back, "TAVRIXIOSNFCHelper_nsDataToByteArray");
  if (nullOut && capacity != 0) {
    require(back == TAVRIX_ERROR_NULL_ARGUMENT, "a NULL buffer with a capacity was written to");
  } else {
    require(back == TAVRIX_OK && length == b.size, "a data object read back with another length");
    const std::size_t kept = std::min(capacity, b.size);
    require(kept == 0 || std::memcmp(out.get(), b.get(), kept) == 0,
            "a data object read back as other bytes");
  }
  TAVRIXData_free(copy);
  TAVRIXData_free(data);
}

void keys(Input& in) {
  const HostBytes key = bytesFrom(in, 20);
  const TAVRIXDeviceInfo info =
      TAVRIXDeviceInfo_make(std::uint64_t{in.word()} << 32 | in.word(), (in.byte() & 1) != 0);
  const bool nullInfo = (in.byte() & 15) == 0;
  std::uint8_t out[16] = {};
  const int rc = TAVRIXDeviceManager_enc(key.get(), key.size, nullInfo ? nullptr : &info, out);
  requireCode(rc, "TAVRIXDeviceManager_enc");
  if ((key.get() == nullptr && key.size != 0) || nullInfo) {
    require(rc == TAVRIX_ERROR_NULL_ARGUMENT, "a NULL key or identity was not refused");
  } else if (key.size != 16) {
    require(rc == TAVRIX_ERROR_INVALID_ARGUMENT, "a key of the wrong length was taken");
  } else {
    require(rc == TAVRIX_OK, "a proper key was refused");
    const Bytes expected =
        DeviceManager::enc(Bytes(key.get(), key.get() + key.size), DeviceInfo(info.id, info.isNew));
    require(std::equal(expected.begin(), expected.end(), out), "another session key through C");
  }

  const std::optional<std::string> password = textFrom(in);
  std::uint8_t fixed[16] = {};
  const int frc = TAVRIXDeviceManager_toFixed16(cText(password), fixed);
  requireCode(frc, "TAVRIXDeviceManager_toFixed16");
  require((frc == TAVRIX_OK) == password.has_value(), "toFixed16 refused a text or took NULL");
  if (password) {
    const Bytes expected = DeviceManager::toFixed16(*password);
    require(std::equal(expected.begin(), expected.end(), fixed), "another fixed key through C");
  }
}

// A tag for the lock commands' argument checks; no command is ever started on it.
const TAVRIXNFCTag* idleTag() {
  // Kept for the whole process, both handles reachable.
  static const struct Idle {
    TAVRIXSimulatedLock* lock = nullptr;
    TAVRIXNFCTag* tag = nullptr;
    Idle() {
      require(TAVRIXSimulatedLock_new(nullptr, &lock) == TAVRIX_OK &&
                  TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK,
              "no simulated lock");
    }
  } idle;
  return idle.tag;
}

// A lock command given a NULL key (or authorising key) with a length is refused at once with
// the null-argument code; nothing is started, so no completion may come.
void keyArguments(Input& in) {
  const TAVRIXDevice d = TAVRIXDevice_make(in.word());
  const HostBytes key = bytesFrom(in, 20);
  const HostBytes sKey = bytesFrom(in, 20);
  const bool nullKey = key.get() == nullptr && key.size != 0;
  const bool nullSKey = sKey.get() == nullptr && sKey.size != 0;
  if (!nullKey && !nullSKey) {
    return;
  }
  const auto noWords = [](void*, const TAVRIXError*, TAVRIXResult, const std::uint32_t*,
                          std::size_t) { fail("a refused command completed"); };
  const auto noResult = [](void*, const TAVRIXError*, TAVRIXResult) {
    fail("a refused command completed");
  };
  const TAVRIXDeviceInfo info = TAVRIXDeviceInfo_make(in.word(), false);
  TAVRIXOperation* op = nullptr;
  const int rc = (in.byte() & 1) != 0 || !nullKey
                     ? TAVRIXDeviceManager_setKey(idleTag(), &d, &info, key.get(), key.size,
                                                  sKey.get(), sKey.size, noResult, nullptr, &op)
                     : TAVRIXDeviceManager_getVersion(idleTag(), &d, key.get(), key.size, noWords,
                                                      nullptr, &op);
  requireCode(rc, "a lock command");
  require(rc == TAVRIX_ERROR_NULL_ARGUMENT && op == nullptr,
          "a NULL key with a length was not refused");
}

TAVRIXCommonTask* makeTask(Input& in, std::uint8_t kind, const std::optional<std::string>& password,
                           const std::optional<std::string>& sKey, const HostBytes& words,
                           std::size_t count, int& rc) {
  const auto user = static_cast<TAVRIXUserType>(enumFrom(in, 3));
  TAVRIXCommonTask* task = nullptr;
  switch (kind) {
    case 0:
      rc = TAVRIXControlTask_new(cText(password), user, static_cast<TAVRIXCtrl>(enumFrom(in, 4)),
                                 (in.byte() & 1) != 0, nullptr, nullptr, &task);
      break;
    case 1:
      rc = TAVRIXSetKeyTask_new(cText(password), user, cText(sKey), nullptr, &task);
      break;
    case 2: {
      const TAVRIXParameters p = TAVRIXParameters_make(static_cast<TAVRIXMet>(enumFrom(in, 3)),
                                                       static_cast<TAVRIXCV>(enumFrom(in, 3)),
                                                       in.half(), in.half(), in.half());
      rc = TAVRIXSetParametersTask_new(cText(password), user, &p, nullptr, &task);
      break;
    }
    case 3:
      rc = TAVRIXGetLogTask_new(cText(password), user, nullptr, &task);
      break;
    case 4:
      rc = TAVRIXGetVersionTask_new(cText(password), user, nullptr, &task);
      break;
    case 5:
      rc = TAVRIXCallFunctionTask_new(cText(password), user,
                                      reinterpret_cast<const std::uint32_t*>(words.get()), count,
                                      in.byte(), nullptr, &task);
      break;
    default:
      rc = TAVRIXCommonTask_new(cText(password), user, nullptr, nullptr, &task);
      break;
  }
  return task;
}

void tasks(Input& in) {
  const std::uint8_t kind = in.byte() % 7;
  const std::optional<std::string> password = textFrom(in);
  const std::optional<std::string> sKey = textFrom(in);
  // Words as a host holds them: whole words in an exact-size buffer, or NULL with a count.
  HostBytes words = bytesFrom(in, std::size_t{4} * 24);
  const std::size_t count = words.get() == nullptr ? words.size : words.size / 4;
  int rc = 0;
  TAVRIXCommonTask* task = makeTask(in, kind, password, sKey, words, count, rc);
  requireCode(rc, "a task constructor");
  require((rc == TAVRIX_OK) == (task != nullptr), "a task handle without success, or none");
  if (kind == 5 && words.get() == nullptr && count != 0) {
    require(rc == TAVRIX_ERROR_NULL_ARGUMENT, "NULL words with a count were taken");
  }
  if (task == nullptr) {
    return;
  }
  const char* stored = TAVRIXCommonTask_password(task);
  require(stored != nullptr && std::string(stored) == password.value_or(""),
          "a task holds another password");
  if (kind == 1) {
    const char* s = nullptr;
    requireCode(TAVRIXSetKeyTask_sKey(task, &s), "TAVRIXSetKeyTask_sKey");
    require(s != nullptr && std::string(s) == sKey.value_or(""), "a task holds another key text");
  }
  if (kind == 5) {
    const std::uint32_t* held = nullptr;
    std::size_t n = SIZE_MAX;
    requireCode(TAVRIXCallFunctionTask_data(task, &held, &n), "TAVRIXCallFunctionTask_data");
    require(n == count && (n == 0 || std::memcmp(held, words.get(), 4 * n) == 0),
            "a task holds other words");
  }
  // Another kind's getter is refused, not misread.
  const char* otherKey = nullptr;
  if (kind != 1) {
    require(TAVRIXSetKeyTask_sKey(task, &otherKey) == TAVRIX_ERROR_WRONG_KIND,
            "a getter of another kind was answered");
  }
  checkDescription(
      in, [task](char* b, std::size_t s) { return TAVRIXCommonTask_description(task, b, s); });
  require(TAVRIXCommonTask_isEqual(task, task), "a task differs from itself");
  TAVRIXCommonTask_free(task);
}

void logEntries(Input& in) {
  const std::optional<std::string> name = textFrom(in);
  const TAVRIXDeviceLog log =
      TAVRIXDeviceLog_make(std::uint64_t{in.word()} << 32 | in.word(), cText(name),
                           static_cast<TAVRIXCtrl>(enumFrom(in, 4)));
  checkDescription(
      in, [&log](char* b, std::size_t s) { return TAVRIXDeviceLog_description(&log, b, s); });
  static_cast<void>(TAVRIXDeviceLog_isEqual(&log, &log));
  static_cast<void>(TAVRIXDeviceLog_hash(&log));
  const std::optional<std::string> config = textFrom(in);
  static_cast<void>(TAVRIXCustomDataConfig_fromName(cText(config)));
}

// A fresh lock for every call, so that no input depends on the ones before it.
struct Lock {
  Lock() { require(TAVRIXSimulatedLock_new(nullptr, &l) == TAVRIX_OK, "no simulated lock"); }
  ~Lock() { TAVRIXSimulatedLock_free(l); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  TAVRIXSimulatedLock* l = nullptr;
};

void stateTexts(Input& in) {
  const Lock lock;
  const std::optional<std::string> json = textFrom(in);
  const int rc = TAVRIXSimulatedLock_setStateJson(lock.l, cText(json));
  requireCode(rc, "TAVRIXSimulatedLock_setStateJson");
  require(json || rc == TAVRIX_ERROR_NULL_ARGUMENT, "a NULL state text was taken");
  std::size_t whole = 0;
  requireCode(TAVRIXSimulatedLock_stateJson(lock.l, nullptr, 0, &whole),
              "TAVRIXSimulatedLock_stateJson");
  const std::size_t size = in.byte() % 8 == 0 ? whole + 1 : in.byte();
  std::unique_ptr<char[]> buf(size > 0 ? new char[size] : nullptr);
  std::size_t length = 0;
  requireCode(TAVRIXSimulatedLock_stateJson(lock.l, buf.get(), size, &length),
              "TAVRIXSimulatedLock_stateJson");
  require(length == whole, "the state text's length depends on the buffer");
  if (size > 0) {
    require(buf[std::min(whole, size - 1)] == '\0', "the state text is not terminated");
  }
}

}  // namespace
}  // namespace tavrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrix::fuzz;
  Input in(data, size);
  for (std::size_t call = 0; call < kMaxCalls && !in.empty(); ++call) {
    switch (in.byte() % 6) {
      case 0:
        dataObjects(in);
        break;
      case 1:
        keys(in);
        break;
      case 2:
        tasks(in);
        break;
      case 3:
        logEntries(in);
        break;
      case 4:
        keyArguments(in);
        break;
      default:
        stateTexts(in);
        break;
    }
  }
  return 0;
}
