#pragma once

// What the C binding's sources share: the handles behind the opaque types of tavrix.h, the
// way into the host (a lane and a switch per object), the tokens the host answers exchanges
// with, and the rule that no exception ever leaves an exported function.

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
#include "bindings/runtime/runtime.h"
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

// Thrown by the argument checks below for a NULL that must not be.
struct NullArgument {
  const char* what;
};
// `p`, or NullArgument naming `what` when it is NULL.
template <class P>
P required(P p, const char* what) {
  if (p == nullptr) {
    throw NullArgument{what};
  }
  return p;
}

// Runs the body of an exported function: an exception becomes its error code and message.
template <class F>
int guarded(F&& body) noexcept {
  try {
    clearLastMessage();
    return body();
  } catch (const NullArgument& e) {
    return nullArgument(e.what);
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

// The kit's work runs on the shared runtime's kit pool (bindings/runtime/runtime.h); every call
// into the host goes through the HostLink of the object it belongs to.
using Strand = asio::strand<asio::thread_pool::executor_type>;
Strand newStrand();

// One host object's way in: its lane of host calls and the switch its release turns off.
class HostLink : public std::enable_shared_from_this<HostLink> {
 public:
  static std::shared_ptr<HostLink> make() { return std::shared_ptr<HostLink>(new HostLink()); }

  // Queues `f` on the lane; it runs unless the host has released the object by then. Posting
  // never runs `f` inside the call. Throws when no host-call thread can be had.
  template <class F>
  void post(F f) {
    lane_->post(
        [self = shared_from_this(), f = std::move(f)]() mutable { self->callbacks.call(f); });
  }
  // Like post(), but `f` learns whether the switch was still on (false: it must not call the
  // host, only clean up).
  template <class F>
  void postOrRefuse(F f) {
    lane_->post([self = shared_from_this(), f = std::move(f)]() mutable {
      if (!self->callbacks.call([&] { f(true); })) {
        f(false);
      }
    });
  }

  runtime::CallbackSwitch callbacks;

 private:
  HostLink() = default;
  std::shared_ptr<runtime::HostLane> lane_ = runtime::HostLane::make();
};

// Tears `owned` down now, or on a host-call thread when the caller is inside a host call (its
// own callback, or another object's), where teardown could wait for the very call it is in.
template <class T>
void release(std::unique_ptr<T> owned) {
  if (runtime::HostLane::current() == nullptr && !runtime::onKitThread()) {
    return;  // `owned` goes here
  }
  runtime::releaseLater([h = std::shared_ptr<T>(std::move(owned))]() mutable { h.reset(); });
}

// ---- Operations and cancellation --------------------------------------------------------------

// How an operation ended, kept until its completion runs on a host-call thread.
struct End {
  int code;
  std::optional<std::string> message;
  TAVRIXError view() const { return {code, message ? message->c_str() : nullptr}; }
};

// One asynchronous operation of the binding, run on its own strand; cancel() emits the
// cancellation there, so the signal is only ever touched on the strand.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation() : strand(newStrand()) {}
  void cancel(std::optional<std::string> msg);
  // Marks the operation done (on the strand) and says how it ended: cancelled, failed with
  // `failure`, or nullopt for success.
  std::optional<End> finish(const std::exception_ptr& failure);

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

// Asks the host through `link`: `f` runs on the link's lane. When the host has released the
// object by then, or no host-call thread can be had, every token of the link fails with
// `refused` instead.
template <class F>
void askHost(const std::shared_ptr<HostLink>& link, const char* refused, F f) {
  try {
    link->postOrRefuse([owner = link.get(), refused, f = std::move(f)](bool on) mutable {
      if (on) {
        f();
      } else {
        failOutstanding(owner, refused);
      }
    });
  } catch (...) {
    failOutstanding(link.get(), refused);
  }
}

// The host link of the engine run whose step the calling thread is executing, or nullptr. Task
// callbacks called by a run go to that run's lane, so that the host hears them in order with the
// engine's own callbacks and the run's completion.
std::shared_ptr<HostLink> runLinkOnThisThread();

// Calls the host for a task's callback object `own`: on the lane of the engine run calling it;
// right here when the host itself calls it (not from a kit thread); otherwise on the object's own
// lane. Nothing runs once `own` is switched off.
template <class F>
void callTaskHost(const std::shared_ptr<HostLink>& own, F f) {
  const std::shared_ptr<HostLink> run = runLinkOnThisThread();
  if (!run && !runtime::onKitThread()) {
    own->callbacks.call(f);
    return;
  }
  auto call = [own, f = std::move(f)]() mutable { own->callbacks.call(f); };
  try {
    if (run) {
      run->post(std::move(call));
    } else {
      own->post(std::move(call));
    }
  } catch (...) {
    // No host-call thread to be had: the call is dropped rather than made on a kit thread.
  }
}

// Runs `call` on a lane of its own: a completion never runs inside the call that started its
// operation. Without a host-call thread it runs here, late rather than never.
void complete(const std::function<void()>& call);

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
// bytesArg(), or NullArgument naming `what` for NULL data of a non-zero size.
Bytes keyArg(const std::uint8_t* data, std::size_t size, const char* what);

// snprintf-like copy of `text` into buf; the whole text's length.
std::size_t writeText(const std::string& text, char* buf, std::size_t size);

}  // namespace tavrix::binding

// ---- The opaque handles -----------------------------------------------------------------------

struct TAVRIXData {
  tavrix::DataRef ref;
};

struct TAVRIXNFCTag {
  std::shared_ptr<tavrix::NFCTag> tag;
  // Set for tags implemented by the host: switched off by TAVRIXNFCTag_free.
  std::shared_ptr<tavrix::binding::HostLink> link;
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
  // Only the handle made by a TAVRIXTaskCallback_new* function owns the link.
  std::shared_ptr<tavrix::binding::HostLink> link;
};

struct TAVRIXCommonTask {
  std::shared_ptr<const tavrix::CommonTask> task;
  TAVRIXTaskKind kind;
  // Set for host tasks: switched off by TAVRIXCommonTask_free.
  std::shared_ptr<tavrix::binding::HostLink> link;
};
