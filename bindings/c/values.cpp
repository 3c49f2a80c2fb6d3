// Enumerations, value structs and the platform's data object, forwarded to the kit's values.
#include <array>
#include <cstring>
#include <string>

#include "bindings/c/binding_internal.h"
#include "tavrix/host/platform_services.h"
#include "tavrix/values/enum_info.h"

namespace tavrix::binding {
namespace {

// The C constants of an enumeration, in declaration order, from the kit's own table.
template <class C, class E>
const C* cValues(std::size_t* count) {
  // The table is built once per pair of C and kit enumeration types, in the kit table's order.
  // Because it is a function-local static, the returned pointer stays valid for the rest of the
  // program.
  static const auto table = [] {
    std::array<C, EnumInfo<E>::entries.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<C>(EnumInfo<E>::entries[i].constant);
    }
    return out;
  }();
  // Callers that only want the pointer may pass a null count.
  if (count != nullptr) {
    *count = table.size();
  }
  return table.data();
}

// The kit's constant for a C code, when it is one.
template <class E>
std::optional<E> kitConstant(long long code) {
  // This is a linear search. A C code is accepted only if it equals, after widening to long long,
  // the value of one of the kit's constants. Any other code gives nullopt.
  for (const auto& entry : constants<E>()) {
    if (static_cast<long long>(entry.constant) == code) {
      return entry.constant;
    }
  }
  return std::nullopt;
}

// An unknown code gives a null name rather than a placeholder text.
template <class E>
const char* cName(long long code) {
  const auto e = kitConstant<E>(code);
  // The kit's names are literals, so their storage is static and NUL-terminated.
  return e ? name(*e).data() : nullptr;
}

// An unknown code gives -1, which no declared constant has, because ordinals start at 0.
template <class E>
std::int32_t cOrdinal(long long code) {
  const auto e = kitConstant<E>(code);
  return e ? ordinal(*e) : -1;
}

// An unknown code hashes to 0.
template <class E>
std::int32_t cHash(long long code) {
  const auto e = kitConstant<E>(code);
  return e ? enumHash(*e) : 0;
}

// Subtracting ordinals orders constants by declaration. An unknown code counts as -1, so it sorts
// below every constant. For example, ordinal 2 against an unknown code gives 2 - (-1) = 3.
template <class E>
std::int32_t cCompare(long long a, long long b) {
  return cOrdinal<E>(a) - cOrdinal<E>(b);
}

// A null value is described as "null". The result is the full text length from writeText, so a
// caller can spot truncation by comparing it with size.
template <class T, class F>
std::size_t describe(const T* v, char* buf, std::size_t size, F toText) {
  return writeText(v == nullptr ? std::string("null") : toText(*v), buf, size);
}

// Two nulls are equal and one null is unequal. The comparator only ever sees two real values.
template <class T, class F>
bool equalOrBothNull(const T* a, const T* b, F equal) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return equal(*a, *b);
}

}  // namespace

// The C result code is the constant's position in declaration order, not any value the constant
// carries.
TAVRIXResult toC(Result r) {
  return static_cast<TAVRIXResult>(ordinal(r));
}
TAVRIXDevice toC(const Device& v) {
  return TAVRIXDevice{v.s()};
}
TAVRIXDeviceInfo toC(const DeviceInfo& v) {
  return TAVRIXDeviceInfo{v.id(), v.isNew()};
}
TAVRIXChargeLevel toC(const ChargeLevel& v) {
  return TAVRIXChargeLevel{v.level(), v.complete()};
}
TAVRIXControlProgress toC(const ControlProgress& v) {
  return TAVRIXControlProgress{v.progress(), v.complete()};
}
// Both enumerated fields are cast directly to their C types, and the numeric fields are copied
// unchanged.
TAVRIXParameters toC(const Parameters& v) {
  return TAVRIXParameters{static_cast<TAVRIXMet>(v.method()),
                          static_cast<TAVRIXCV>(v.clampingVoltage()), v.totalMotorRuntime(), v.p1(),
                          v.p2()};
}
// The username pointer refers into v's own string, so it is valid only while v lives and is not
// modified. An absent ctrl becomes TAVRIXCtrl_NONE.
TAVRIXDeviceLog toC(const DeviceLog& v) {
  return TAVRIXDeviceLog{v.timestamp(), v.username().c_str(),
                         v.ctrl() ? static_cast<TAVRIXCtrl>(*v.ctrl()) : TAVRIXCtrl_NONE};
}

Device toKit(const TAVRIXDevice& v) {
  return Device(v.s);
}
DeviceInfo toKit(const TAVRIXDeviceInfo& v) {
  return DeviceInfo(v.id, v.isNew);
}
ChargeLevel toKit(const TAVRIXChargeLevel& v) {
  return ChargeLevel(v.level, v.complete);
}
ControlProgress toKit(const TAVRIXControlProgress& v) {
  return ControlProgress(v.progress, v.complete);
}
// Both enumerated fields are cast without checking. checkedParameters is the path that rejects
// codes which are not constants.
Parameters toKit(const TAVRIXParameters& v) {
  return Parameters(static_cast<Met>(v.method), static_cast<CV>(v.clampingVoltage),
                    v.totalMotorRuntime, v.p1, v.p2);
}
// TAVRIXCtrl_NONE maps back to an absent ctrl. The username is copied through textArg, so a null
// pointer becomes an empty name.
DeviceLog toKit(const TAVRIXDeviceLog& v) {
  std::optional<Ctrl> ctrl;
  if (v.ctrl != TAVRIXCtrl_NONE) {
    ctrl = static_cast<Ctrl>(v.ctrl);
  }
  return DeviceLog(v.timestamp, textArg(v.username), ctrl);
}

namespace {
// On failure this throws std::invalid_argument naming the argument, the type and the code, for
// example "method is no Met constant: 7".
template <class E>
E checked(long long v, const char* what, const char* type) {
  const auto e = kitConstant<E>(v);
  if (!e) {
    throw std::invalid_argument(std::string(what) + " is no " + type +
                                " constant: " + std::to_string(v));
  }
  return *e;
}
}  // namespace

// Each wrapper passes its own type name, so the error message identifies which enumeration
// rejected the value.
Ctrl checkedCtrl(int v, const char* what) {
  return checked<Ctrl>(v, what, "Ctrl");
}
UserType checkedUserType(int v, const char* what) {
  return checked<UserType>(v, what, "UserType");
}
std::optional<UserType> checkedOptionalUserType(int v, const char* what) {
  // The NONE sentinel means "no user type". Any other value must be a real UserType constant or
  // the call throws.
  if (v == TAVRIXUserType_NONE) {
    return std::nullopt;
  }
  return checkedUserType(v, what);
}
CustomDataConfig checkedConfig(int v, const char* what) {
  return checked<CustomDataConfig>(v, what, "CustomDataConfig");
}
// Both enumerated fields are validated before the kit value is constructed; the three numeric
// fields pass through unchecked.
Parameters checkedParameters(const TAVRIXParameters& v) {
  return Parameters(checked<Met>(v.method, "method", "Met"),
                    checked<CV>(v.clampingVoltage, "clampingVoltage", "CV"), v.totalMotorRuntime,
                    v.p1, v.p2);
}

// A null pointer becomes an empty string, so callers need not treat the two cases apart.
std::string textArg(const char* s) {
  return s == nullptr ? std::string() : std::string(s);
}

// With size 0 the pointer is never read, so a null pointer is accepted there.
Bytes bytesArg(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? Bytes{} : Bytes(data, data + size);
}

// A non-empty key's pointer goes through required with the argument's name. An empty key skips
// that check and gives empty bytes.
Bytes keyArg(const std::uint8_t* data, std::size_t size, const char* what) {
  return bytesArg(size == 0 ? data : required(data, what), size);
}

// This copies at most size - 1 bytes and always NUL-terminates. It returns the full length whether
// or not everything fit. For example, "hello" with size 4 writes "hel" plus NUL and returns 5. A
// null buffer or size 0 writes nothing, so callers can query the length first.
std::size_t writeText(const std::string& text, char* buf, std::size_t size) {
  if (buf != nullptr && size > 0) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return text.size();
}

}  // namespace tavrix::binding

using namespace tavrix;
using namespace tavrix::binding;

// Every enumeration offers the same operations; the macro only spells out their C names.
#define TAVRIX_ENUM_COMMON(C, E)       \
  const C* C##_values(size_t* count) { \
    return cValues<C, E>(count);       \
  }                                    \
  const char* C##_name(C e) {          \
    return cName<E>(e);                \
  }                                    \
  int32_t C##_ordinal(C e) {           \
    return cOrdinal<E>(e);             \
  }                                    \
  int32_t C##_hash(C e) {              \
    return cHash<E>(e);                \
  }                                    \
  int32_t C##_compareTo(C a, C b) {    \
    return cCompare<E>(a, b);          \
  }

// Coded enumerations also get a _value accessor. An unknown code gives the value-initialized
// underlying type, that is 0.
#define TAVRIX_ENUM_CODED(C, E, V)                      \
  TAVRIX_ENUM_COMMON(C, E)                              \
  V C##_value(C e) {                                    \
    const auto k = kitConstant<E>(e);                   \
    return k ? value(*k) : std::underlying_type_t<E>{}; \
  }

extern "C" {

// Each enumeration with a stored code gets the common operations plus _value; Result gets only the
// common ones.
TAVRIX_ENUM_CODED(TAVRIXMet, Met, uint8_t)
TAVRIX_ENUM_CODED(TAVRIXCV, CV, uint16_t)
TAVRIX_ENUM_CODED(TAVRIXCtrl, Ctrl, uint8_t)
TAVRIX_ENUM_CODED(TAVRIXUserType, UserType, uint8_t)
TAVRIX_ENUM_CODED(TAVRIXCustomDataConfig, CustomDataConfig, uint32_t)
TAVRIX_ENUM_COMMON(TAVRIXResult, Result)

TAVRIXMet TAVRIXMet_fromValue(uint8_t v) {
  // A value that matches no constant gives the C code 0.
  const auto e = fromValue<Met>(v);
  return e ? static_cast<TAVRIXMet>(*e) : static_cast<TAVRIXMet>(0);
}
TAVRIXCV TAVRIXCV_fromValue(uint16_t v) {
  const auto e = fromValue<CV>(v);
  return e ? static_cast<TAVRIXCV>(*e) : static_cast<TAVRIXCV>(0);
}
// Ctrl and UserType report a value that matches no constant as their NONE sentinel, not as 0.
TAVRIXCtrl TAVRIXCtrl_fromValue(uint8_t v) {
  const auto e = fromValue<Ctrl>(v);
  return e ? static_cast<TAVRIXCtrl>(*e) : TAVRIXCtrl_NONE;
}
TAVRIXUserType TAVRIXUserType_fromValue(uint8_t v) {
  const auto e = fromValue<UserType>(v);
  return e ? static_cast<TAVRIXUserType>(*e) : TAVRIXUserType_NONE;
}
TAVRIXCustomDataConfig TAVRIXCustomDataConfig_fromName(const char* n) {
  // A null name gives 0 without reaching the kit's lookup. The lookup itself is exact on the name.
  if (n == nullptr) {
    return static_cast<TAVRIXCustomDataConfig>(0);
  }
  const auto e = fromName<CustomDataConfig>(n);
  return e ? static_cast<TAVRIXCustomDataConfig>(*e) : static_cast<TAVRIXCustomDataConfig>(0);
}

// ---- Values -----------------------------------------------------------------------------------

// Every value struct offers the same comparisons through its kit value; the macro only spells out
// their C names. They never fail, so an allocation failure inside the kit gives the neutral answer
// instead of an exception.
#define TAVRIX_VALUE_COMMON(C)                                                             \
  bool C##_isEqual(const C* a, const C* b) {                                               \
    try {                                                                                  \
      return equalOrBothNull(a, b, [](auto& x, auto& y) { return toKit(x) == toKit(y); }); \
    } catch (...) {                                                                        \
      return false;                                                                        \
    }                                                                                      \
  }                                                                                        \
  int32_t C##_hash(const C* v) {                                                           \
    try {                                                                                  \
      return v ? toKit(*v).hashCode() : 0;                                                 \
    } catch (...) {                                                                        \
      return 0;                                                                            \
    }                                                                                      \
  }                                                                                        \
  size_t C##_description(const C* v, char* buf, size_t size) {                             \
    try {                                                                                  \
      return describe(v, buf, size, [](auto& x) { return toKit(x).toString(); });          \
    } catch (...) {                                                                        \
      return writeText("", buf, size);                                                     \
    }                                                                                      \
  }

// Each C value struct is converted to its kit value for comparison, hashing and description, so
// those follow the kit's rules.
TAVRIX_VALUE_COMMON(TAVRIXDevice)
TAVRIX_VALUE_COMMON(TAVRIXDeviceInfo)
TAVRIX_VALUE_COMMON(TAVRIXDeviceLog)
TAVRIX_VALUE_COMMON(TAVRIXChargeLevel)
TAVRIX_VALUE_COMMON(TAVRIXControlProgress)
TAVRIX_VALUE_COMMON(TAVRIXParameters)

TAVRIXDevice TAVRIXDevice_make(uint32_t s) {
  // The _make functions only fill the struct. They validate nothing; invalid enumeration codes
  // surface later, for example as unknown codes in the enumeration functions.
  return TAVRIXDevice{s};
}
// A null device gives 0. Otherwise the struct is converted to the kit's Device and its shift is
// applied to c.
uint32_t TAVRIXDevice_shift(const TAVRIXDevice* d, uint16_t c) {
  return d == nullptr ? 0 : toKit(*d).shift(c);
}
TAVRIXDeviceInfo TAVRIXDeviceInfo_make(uint64_t id, bool isNew) {
  return TAVRIXDeviceInfo{id, isNew};
}
// The struct keeps the username pointer as given, so the caller's string must outlive every use of
// the struct.
TAVRIXDeviceLog TAVRIXDeviceLog_make(uint64_t timestamp, const char* username, TAVRIXCtrl ctrl) {
  return TAVRIXDeviceLog{timestamp, username, ctrl};
}
TAVRIXChargeLevel TAVRIXChargeLevel_make(uint16_t level, bool complete) {
  return TAVRIXChargeLevel{level, complete};
}
TAVRIXControlProgress TAVRIXControlProgress_make(uint16_t progress, bool complete) {
  return TAVRIXControlProgress{progress, complete};
}
TAVRIXParameters TAVRIXParameters_make(TAVRIXMet method, TAVRIXCV clampingVoltage,
                                       uint16_t totalMotorRuntime, uint16_t p1, uint16_t p2) {
  return TAVRIXParameters{method, clampingVoltage, totalMotorRuntime, p1, p2};
}

// ---- Data objects -----------------------------------------------------------------------------

int TAVRIXData_new(const uint8_t* bytes, size_t size, TAVRIXData** out) {
  // out is checked before bytes. A null bytes pointer is accepted only together with size 0. The
  // new handle holds the reference dataWithBytes returns and must be released with
  // TAVRIXData_free.
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
    if (bytes == nullptr && size != 0) {
      return nullArgument("bytes");
    }
    *out = new TAVRIXData{PlatformData::dataWithBytes(bytes, size)};
    return TAVRIX_OK;
  });
}

// The new handle shares the original's reference instead of copying bytes. TAVRIXData_isSame of
// the two is therefore true, and each handle is freed separately.
int TAVRIXData_copy(const TAVRIXData* data, TAVRIXData** out) {
  return guarded([&] {
    if (data == nullptr) {
      return nullArgument("data");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = new TAVRIXData{data->ref};
    return TAVRIX_OK;
  });
}

// Deleting a null handle does nothing.
void TAVRIXData_free(TAVRIXData* data) {
  delete data;
}

// A null handle or an empty reference reads as zero length.
size_t TAVRIXData_length(const TAVRIXData* data) {
  return data == nullptr || !data->ref ? 0 : data->ref->length();
}

// A null handle or an empty reference gives a null pointer.
const uint8_t* TAVRIXData_bytes(const TAVRIXData* data) {
  return data == nullptr || !data->ref ? nullptr : data->ref->bytes();
}

// This compares which platform object is referenced, not byte contents. Two null handles are the
// same, and one null handle is not.
bool TAVRIXData_isSame(const TAVRIXData* a, const TAVRIXData* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return a->ref == b->ref;
}

// ---- Platform services ------------------------------------------------------------------------

int64_t TAVRIXPlatformServices_platformGetCurrentTimestamp(void) {
  // The timestamp comes straight from the platform service on every call; nothing is cached.
  return platformGetCurrentTimestamp();
}

const char* TAVRIXPlatformServices_platformGetName(void) {
  // The name never changes; keep one copy whose storage outlives every caller.
  static const std::string* const name = [] {
    // The string is allocated once and never deleted, so the returned pointer stays valid even
    // during static destruction. If reading or copying the name throws, the cached name is empty
    // for the rest of the process.
    try {
      return new std::string(platformGetName());
    } catch (...) {
      return new std::string();
    }
  }();
  return name->c_str();
}

}  // extern "C"
