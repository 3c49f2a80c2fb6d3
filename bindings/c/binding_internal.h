#pragma once

// What the C binding's sources share: the handles behind the opaque types of tavrix.h, the
// kit's threads, the gate that shuts a freed object's callbacks off, the tokens the host answers
// exchanges with, and the rule that no exception ever leaves an exported function.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "bindings/c/tavrix.h"
#include "tavrix/host/reader_platform.h"
#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/values/bytes.h"
#include "tavrix/values/charge_level.h"
#include "tavrix/values/control_progress.h"
#include "tavrix/values/device.h"
#include "tavrix/values/device_info.h"
#include "tavrix/values/device_log.h"
#include "tavrix/values/enums.h"
#include "tavrix/values/parameters.h"
#include "tavrix/values/result.h"
#include "tavrix/workflow/common_task.h"
#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/maintenance_tasks.h"

namespace tavrix::binding {

// ---- Errors -----------------------------------------------------------------------------------

// Remembers `message` as the calling thread's last message and returns `code`.
int fail(int code, std::string message);
int nullArgument(const char* what);
void clearLastMessage();
void setLastMessage(std::string message);

// Runs the body of an exported function: an exception becomes its error code and message.
template <class F>
int guarded(F&& body) noexcept {
  try {
    clearLastMessage();
    return body();
  } catch (const std::invalid_argument& e) {
    return fail(TAVRIX_ERROR_INVALID_ARGUMENT, e.what());
  } catch (const std::bad_alloc&) {
    return fail(TAVRIX_ERROR_NO_MEMORY, "Out of memory");
  } catch (const std::exception& e) {
    return fail(TAVRIX_ERROR_INTERNAL, e.what());
  } catch (...) {
    return fail(TAVRIX_ERROR_INTERNAL, "Unknown failure");
  }
}

// ---- Threads ----------------------------------------------------------------------------------

// The binding's own worker threads, alive for the whole process: a host may free objects and
// exit while the kit still finishes something, and joining at exit could hang.
asio::thread_pool& pool();
using Strand = asio::strand<asio::thread_pool::executor_type>;
Strand newStrand();

// ---- Gate -------------------------------------------------------------------------------------

// Every call into the host for one object goes through its gate: calls are serialised, and once
// the gate is closed (the host freed the object) the host's functions are never called again.
// The lock is recursive so that the host may free the object from inside one of its callbacks.
class Gate {
 public:
  // Runs `f` unless the gate is closed; whether it ran.
  template <class F>
  bool call(F&& f) {
    std::lock_guard lock(mutex_);
    if (!open_) {
      return false;
    }
    Inside inside(this);
    f();
    return true;
  }
  // Waits for a call in progress on another thread, then shuts the gate for good.
  void close();
  bool isOpen();
  // Whether the calling thread is inside one of this gate's calls.
  bool callingThreadInside() const;

  // One level of the chain of gate calls the current thread is inside.
  struct Inside {
    explicit Inside(const Gate* g);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    const Gate* gate;
    const Inside* outer;
  };

 private:
  std::recursive_mutex mutex_;
  bool open_ = true;
};

// ---- Operations and cancellation --------------------------------------------------------------

// One asynchronous operation of the binding, run on its own strand; cancel() emits the
// cancellation there, so the signal is only ever touched on the strand.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation() : strand(newStrand()) {}
  void cancel(std::optional<std::string> msg);

  Strand strand;
  asio::cancellation_signal signal;  // strand only
  bool done = false;                 // strand only
  bool cancelled = false;            // strand only
  std::optional<std::string> message;
};

// Reports the end of an operation to the host: the cancellation when there was one, otherwise
// `failure` (nullopt: success).
struct Failure {
  int code;
  std::string message;
};
std::optional<Failure> failureOf(const std::exception_ptr& e);

// ---- Host answers -----------------------------------------------------------------------------

// What the host answered a TAVRIXCompletion with.
struct Answer {
  std::optional<Bytes> bytes;
  std::shared_ptr<NFCTag> tag;
  std::optional<std::string> error;
};
enum class AnswerKind { BYTES, TAG };

// Issues a token of `kind`, hands it to `ask`, and completes with the host's answer. Honours
// Asio cancellation: a cancelled wait throws operation_aborted and the token is withdrawn.
// `owner` groups tokens so that freeing an object can fail all its outstanding ones.
asio::awaitable<Answer> awaitHost(AnswerKind kind, const void* owner,
                                  std::function<void(TAVRIXCompletion)> ask);
// Fails every outstanding token of `owner` with `message`.
void failOutstanding(const void* owner, const std::string& message);

// ---- Conversions ------------------------------------------------------------------------------

TAVRIXResult toC(Result r);
TAVRIXDevice toC(const Device& v);
TAVRIXDeviceInfo toC(const DeviceInfo& v);
TAVRIXChargeLevel toC(const ChargeLevel& v);
TAVRIXControlProgress toC(const ControlProgress& v);
TAVRIXParameters toC(const Parameters& v);
// The username pointer borrows from `v`.
TAVRIXDeviceLog toC(const DeviceLog& v);

Device toKit(const TAVRIXDevice& v);
DeviceInfo toKit(const TAVRIXDeviceInfo& v);
ChargeLevel toKit(const TAVRIXChargeLevel& v);
ControlProgress toKit(const TAVRIXControlProgress& v);
// Unchecked: enumeration codes outside the kit's constants pass through as they are (the kit
// names them "" and hashes them as 0); use the checked forms below where they reach the lock.
Parameters toKit(const TAVRIXParameters& v);
DeviceLog toKit(const TAVRIXDeviceLog& v);

// Checked: std::invalid_argument naming `what` for a code that is no constant.
Ctrl checkedCtrl(int v, const char* what);
UserType checkedUserType(int v, const char* what);
// TAVRIXUserType_NONE gives nothing.
std::optional<UserType> checkedOptionalUserType(int v, const char* what);
CustomDataConfig checkedConfig(int v, const char* what);
Parameters checkedParameters(const TAVRIXParameters& v);

std::string textArg(const char* s);
Bytes bytesArg(const std::uint8_t* data, std::size_t size);

// snprintf-like copy of `text` into buf; the whole text's length.
std::size_t writeText(const std::string& text, char* buf, std::size_t size);

}  // namespace tavrix::binding

// ---- The opaque handles -----------------------------------------------------------------------

struct TAVRIXData {
  tavrix::DataRef ref;
};

struct TAVRIXNFCTag {
  std::shared_ptr<tavrix::NFCTag> tag;
  // Set for tags implemented by the host: closed by TAVRIXNFCTag_free.
  std::shared_ptr<tavrix::binding::Gate> gate;
};

struct TAVRIXReaderPlatform {
  std::shared_ptr<tavrix::ReaderPlatform> platform;
};

struct TAVRIXOperation {
  std::shared_ptr<tavrix::binding::Operation> op;
};

struct TAVRIXTaskCallback {
  using Callback =
      std::variant<tavrix::ControlTask::ChargeCallback, tavrix::ControlTask::ControlCallback,
                   tavrix::ResultCallback, tavrix::LogCallback, tavrix::WordsCallback>;
  Callback callback;
  // Only the handle made by a TAVRIXTaskCallback_new* function owns the gate.
  std::shared_ptr<tavrix::binding::Gate> gate;
};

struct TAVRIXCommonTask {
  std::shared_ptr<const tavrix::CommonTask> task;
  TAVRIXTaskKind kind;
  // Set for host tasks: closed by TAVRIXCommonTask_free.
  std::shared_ptr<tavrix::binding::Gate> gate;
};
