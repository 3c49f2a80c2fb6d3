#pragma once

// The C++ side of the Objective-C binding. Everything that runs coroutines, uses Asio or may
// throw lives behind these functions, in C++ translation units: on the GNU Objective-C runtime
// a C++ exception cannot be caught in (or unwound through) Objective-C++ code, so no exception
// may ever reach the binding's .mm files. Every function here is safe to call from them: it
// reports failures as values and never throws.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/host/reader_platform.h"
#include "tavrix/values/bytes.h"
#include "tavrix/values/charge_level.h"
#include "tavrix/values/control_progress.h"
#include "tavrix/values/device.h"
#include "tavrix/values/device_info.h"
#include "tavrix/values/device_log.h"
#include "tavrix/values/enums.h"
#include "tavrix/values/parameters.h"
#include "tavrix/values/result.h"

namespace tavrix {
class NFCTag;
class NFCCallbacks;
class CommonTask;
class IOSNFCCallbacks;
class IOSNFCHelper;
}  // namespace tavrix

namespace tavrix::objc {

// ---- Threads -----------------------------------------------------------------------------------
// The kit's work runs on the shared runtime's kit pool (bindings/runtime/runtime.h), which never
// runs host code. Every call into the host (a completion, a callback, a host tag's
// transceiveData:, a host's getNFCTagParameter:) runs on a host-call thread, through the lane of
// the object it belongs to: one at a time, in order, never inside the call that started the
// operation, so host code may block.

// One host object's way in: its lane of host calls and the switch its release turns off.
class HostLink {
 public:
  // nullptr when out of memory.
  static std::shared_ptr<HostLink> make() noexcept;
  virtual ~HostLink() = default;
  // Queues `call`: it runs on a host-call thread after every call queued before it, unless the
  // link has been turned off by then. When no host-call thread can be had it is dropped.
  virtual void post(std::function<void()> call) noexcept = 0;
  // No call begins after this has returned; a call in progress on another thread is waited for.
  // Inside one of the link's own calls it returns at once (the call in progress ends normally).
  virtual void turnOff() noexcept = 0;
};

// Lets `owned` go: here, or, when the caller is inside a host call or on a kit thread (where
// teardown could wait for the very call it is in), on a host-call thread once that call is over.
void releaseSoon(std::shared_ptr<void> owned) noexcept;

// A failure that has no declared path to the host.
struct Failure {
  enum class Kind {
    ILLEGAL_ARGUMENT,  // std::invalid_argument from the kit, or a bad argument of the binding
    ILLEGAL_STATE,     // the host broke a contract (a completion called twice, ...)
    CANCELLATION,      // the operation was cancelled
    OTHER,             // anything else the kit raised
  };
  Kind kind = Kind::OTHER;
  std::string message;
};

// The end of an asynchronous operation: exactly one of the two is present.
template <class T>
using Completion = std::function<void(std::optional<T> value, std::optional<Failure> failure)>;

// Called when the host breaks the contract of a completion the kit waits for.
using ViolationReporter = std::function<void(Failure)>;

// A tag the host implements: `send` hands the command to the host (on a host-call thread, one
// exchange at a time) together with a reply that the host calls exactly once, with the answer or
// with nothing (the host reported an error).
// The reply may be called from any thread, also from inside `send`; a second call is ignored
// and passed to `violation`.
using HostReply = std::function<void(std::optional<Bytes> answer)>;
using HostSend = std::function<void(Bytes command, HostReply reply)>;
std::shared_ptr<NFCTag> makeHostTag(HostSend send, ViolationReporter violation);

// One raw exchange with a kit tag, run on the kit pool; `done` as for the commands.
void transceive(std::shared_ptr<NFCTag> tag, Bytes command, Completion<Bytes> done);

// The commands, run on the kit pool. `done` is called exactly once, on a host-call thread.
void init(std::shared_ptr<NFCTag> t, Completion<Outcome<Device>> done);
void getRssi(std::shared_ptr<NFCTag> t, Device d, Completion<Outcome<std::uint32_t>> done);
void getInfo(std::shared_ptr<NFCTag> t, Device d, Completion<Outcome<DeviceInfo>> done);
void select(std::shared_ptr<NFCTag> t, Device d, UserType type, Completion<Result> done);
void getVersion(std::shared_ptr<NFCTag> t, Device d, Bytes key, Completion<Outcome<Words>> done);
void getChargeLevel(std::shared_ptr<NFCTag> t, Device d, Bytes key,
                    Completion<Outcome<ChargeLevel>> done);
void control(std::shared_ptr<NFCTag> t, Device d, Bytes key, Ctrl ctrl, Completion<Result> done);
void getControlProgress(std::shared_ptr<NFCTag> t, Device d, Bytes key,
                        Completion<Outcome<ControlProgress>> done);
void setKey(std::shared_ptr<NFCTag> t, Device d, DeviceInfo info, Bytes key, Bytes sKey,
            Completion<Result> done);
void setParameters(std::shared_ptr<NFCTag> t, Device d, Bytes key, Parameters p,
                   Completion<Result> done);
void getLog(std::shared_ptr<NFCTag> t, Device d, Bytes key,
            Completion<Outcome<std::vector<DeviceLog>>> done);

// Key derivation; enc fails for a key that is not 16 bytes long.
std::optional<Bytes> enc(const Bytes& key, const DeviceInfo& info, std::optional<Failure>& failure);
Bytes toFixed16(const std::string& input);

// The workflow engine with a tag supplier of the host. `parameter` is the host's object as the
// binding keeps it; the supplier receives it unchanged and replies exactly once with a tag, with
// none, or with a failure (which ends the run).
using TagReply = std::function<void(std::shared_ptr<NFCTag> tag, std::optional<Failure> failure)>;
using TagSupplier = std::function<void(const std::shared_ptr<void>& parameter, TagReply reply)>;

class Engine {
 public:
  // nullptr (and `failure` set) when the engine cannot be made.
  // The callbacks, the supplier and the completions of process() go through `link`.
  static std::shared_ptr<Engine> make(std::shared_ptr<NFCCallbacks> callbacks, TagSupplier supplier,
                                      ViolationReporter violation, std::shared_ptr<HostLink> link,
                                      std::optional<Failure>& failure);
  virtual ~Engine() = default;
  virtual void setTask(std::shared_ptr<const CommonTask> task) = 0;
  // One run on the binding's threads; `done` is called once when it has ended.
  virtual void process(std::shared_ptr<void> parameter,
                       std::function<void(std::optional<Failure>)> done) = 0;
};

// The host adapter. Construction and customDataOperation fail as the kit does; the other
// operations cannot fail.
class Adapter {
 public:
  // Runs on the kit pool; the callbacks go through `link`.
  static std::shared_ptr<Adapter> make(std::shared_ptr<IOSNFCCallbacks> callbacks,
                                       std::shared_ptr<ReaderPlatform> platform,
                                       std::shared_ptr<HostLink> link,
                                       std::optional<Failure>& failure);
  virtual ~Adapter() = default;
  // No callback begins after this has returned (see HostLink::turnOff).
  virtual void closeToHost() = 0;
  virtual void startScan() = 0;
  virtual void endScan() = 0;
  virtual void endScan(const std::string& errorMessage) = 0;
  virtual void cancel() = 0;
  virtual void lock(const std::string& password) = 0;
  virtual void unlock(const std::string& password) = 0;
  virtual void setKey(const std::string& password, const std::string& sKey) = 0;
  virtual std::optional<Failure> customDataOperation(CustomDataConfig config, DataRef data) = 0;

  static DataRef byteArrayToNSData(const Bytes& data);
  static Bytes nsDataToByteArray(const DataRef& data);
};

// Platform services.
std::int64_t platformGetCurrentTimestamp();
std::string platformGetName();

}  // namespace tavrix::objc
