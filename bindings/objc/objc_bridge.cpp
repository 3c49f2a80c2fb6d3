/*
 * Connects the Objective-C binding to the kit. Kit coroutines run on the shared kit pool, and
 * results and host callbacks go to host-call threads through a HostLink. run and awaitHost carry
 * traffic in the two directions: run spawns a kit operation and posts its completion through a
 * fresh link, while awaitHost suspends a kit coroutine until the host answers a request posted to
 * it, keeping only the first answer. HostTag and HostEngine::Helper use awaitHost for raw
 * exchanges and for the tag supplier. HostEngine and KitAdapter wrap the workflow engine and
 * IOSNFCHelper, posting their callbacks on the same link as the end of a run.
 */
#include "bindings/objc/objc_bridge.h"

#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "bindings/runtime/runtime.h"
#include "tavrix/host/ios_nfc_callbacks.h"
#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/platform_services.h"
#include "tavrix/protocol/device_manager.h"
#include "tavrix/workflow/nfc_helper.h"

namespace tavrix::objc {
namespace {

// The kit's shared pool. run, HostEngine::process and Adapter::make all use it, so both the
// engine's coroutines and IOSNFCHelper work on these threads.
asio::thread_pool& pool() {
  return runtime::kitPool();
}

// A HostLink with its own lane. Each post hops to that lane and passes through switch_, which
// turnOff switches off. post captures shared_from_this to keep the switch and lane alive until the
// queued call runs, so a Link must be owned by a shared_ptr, as HostLink::make does.
class Link final : public HostLink, public std::enable_shared_from_this<Link> {
 public:
  void post(std::function<void()> call) noexcept override {
    try {
      lane_->post(
          [self = shared_from_this(), call = std::move(call)] { self->switch_.call(call); });
    } catch (...) {
      // No host-call thread to be had: the call is dropped rather than made on a kit thread.
    }
  }
  void turnOff() noexcept override { switch_.turnOff(); }

 private:
  runtime::CallbackSwitch switch_;
  // Made with the Link itself: if HostLane::make throws, no Link is made and HostLink::make gives
  // nullptr.
  const std::shared_ptr<runtime::HostLane> lane_ = runtime::HostLane::make();
};

// The host's engine callbacks, each made on the engine's lane.
class LinkedNFCCallbacks final : public NFCCallbacks {
 public:
  LinkedNFCCallbacks(std::shared_ptr<NFCCallbacks> host, std::shared_ptr<HostLink> link)
      : host_(std::move(host)), link_(std::move(link)) {}
  void onDiscovered(DeviceInfo info, std::optional<std::uint32_t> rssi) override {
    // info and rssi are captured by value, so the host still sees them after the engine's call has
    // returned; h keeps the host callbacks alive until the posted call runs.
    link_->post([h = host_, info, rssi] { h->onDiscovered(info, rssi); });
  }
  void onFinished() override {
    link_->post([h = host_] { h->onFinished(); });
  }

 private:
  std::shared_ptr<NFCCallbacks> host_;
  std::shared_ptr<HostLink> link_;
};

// The host's adapter callbacks, each made on the adapter's lane.
class LinkedIOSCallbacks final : public IOSNFCCallbacks {
 public:
  LinkedIOSCallbacks(std::shared_ptr<IOSNFCCallbacks> host, std::shared_ptr<HostLink> link)
      : host_(std::move(host)), link_(std::move(link)) {}
  void discovered(std::string id, bool isNew, std::int32_t rssi) override {
    // The kit hands these strings over by value, so they are moved into the posted call instead of
    // copied again.
    link_->post([h = host_, id = std::move(id), isNew, rssi] { h->discovered(id, isNew, rssi); });
  }
  void finished() override {
    link_->post([h = host_] { h->finished(); });
  }
  void charging(std::string res, std::int32_t level) override {
    link_->post([h = host_, res = std::move(res), level] { h->charging(res, level); });
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    link_->post([h = host_, res = std::move(res), progress, ctrl = std::move(ctrl)] {
      h->controlling(res, progress, ctrl);
    });
  }
  void setKey(std::string res, std::string password) override {
    link_->post([h = host_, res = std::move(res), password = std::move(password)] {
      h->setKey(res, password);
    });
  }
  void customData(std::string res, CustomDataConfig config, DataRef data) override {
    link_->post([h = host_, res = std::move(res), config, data = std::move(data)] {
      h->customData(res, config, data);
    });
  }

 private:
  std::shared_ptr<IOSNFCCallbacks> host_;
  std::shared_ptr<HostLink> link_;
};

// Rethrows to sort the exception by type; std::exception must stay after its subclasses. Example:
// a coroutine stopped by asio ends with a system_error of operation_aborted and becomes
// CANCELLATION. A bad_alloc or runtime_error falls through to OTHER with its what() text, and a
// non-standard exception gets the fixed message.
Failure failureOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::invalid_argument& x) {
    return {Failure::Kind::ILLEGAL_ARGUMENT, x.what()};
  } catch (const std::system_error& x) {
    if (x.code() == asio::error::operation_aborted) {
      return {Failure::Kind::CANCELLATION, x.what()};
    }
    return {Failure::Kind::OTHER, x.what()};
  } catch (const std::exception& x) {
    return {Failure::Kind::OTHER, x.what()};
  } catch (...) {
    return {Failure::Kind::OTHER, "Unknown failure"};
  }
}

// Runs `op` on the binding's threads; `keep` stays alive until it has ended (the tag the
// command holds by reference).
template <class T>
void run(std::shared_ptr<void> keep, asio::awaitable<T> op, Completion<T> done) {
  // Shared by the coroutine, which fills it, and the completion handler, which moves the value
  // out. The handler reads it only when no exception came, and it is always engaged then.
  auto out = std::make_shared<std::optional<T>>();
  auto body = [](std::shared_ptr<void> held, asio::awaitable<T> o,
                 std::shared_ptr<std::optional<T>> into) -> asio::awaitable<void> {
    into->emplace(co_await std::move(o));
    // Lets go of `keep` as soon as the operation is done, before co_spawn's completion handler
    // runs.
    held.reset();
  };
  // The completion goes to a host-call thread: never a kit thread, never inside this call.
  asio::co_spawn(pool(), body(std::move(keep), std::move(op), out),
                 [out, done = std::move(done)](const std::exception_ptr& e) {
                   // A new link for each completion, so `done` runs on a host-call thread and not
                   // on the pool thread that finished the operation.
                   const auto link = HostLink::make();
                   if (!link) {
                     return;
                   }
                   if (e) {
                     link->post([done, f = failureOf(e)] { done(std::nullopt, f); });
                   } else {
                     link->post([done, out] { done(std::move(*out), std::nullopt); });
                   }
                 });
}

// Awaits a reply the host gives through a callback, at most once: the host may call it from any
// thread, also before `start` has returned; a second call is ignored and reported.
template <class T>
asio::awaitable<T> awaitHost(std::function<void(std::function<void(T)>)> start,
                             ViolationReporter violation, const char* what) {
  // The kit pool's executor. The handler is resumed on it whatever thread the host answers from.
  const auto ex = co_await asio::this_coro::executor;
  auto initiate = [ex, start = std::move(start), violation = std::move(violation),
                   what](auto handler) {
    using Handler = decltype(handler);
    // Holds the handler until the first answer takes it; the mutex keeps that take-once step
    // correct when answers race from different threads.
    struct Slot {
      std::mutex mutex;
      std::optional<Handler> handler;
    };
    auto slot = std::make_shared<Slot>();
    // Stored before start is called, so an answer given inside start already finds the handler.
    slot->handler.emplace(std::move(handler));
    start([slot, ex, violation, what](T value) {
      std::optional<Handler> h;
      {
        const std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->handler) {
          h.emplace(std::move(*slot->handler));
          slot->handler.reset();
        }
      }
      // Example: a host that calls the transceive completion twice resumes the exchange once, then
      // gets a violation saying "transceiveData: completion called more than once".
      if (!h) {
        if (violation) {
          violation({Failure::Kind::ILLEGAL_STATE,
                     std::string(what) + " completion called more than once"});
        }
        return;
      }
      // Resuming through post keeps the kit's coroutine off the host's thread and out of the
      // host's call stack.
      asio::post(
          ex, [h = std::move(*h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    });
  };
  // Named steps rather than one full expression: g++ 12 destroys temporaries of a co_await
  // inside a co_return twice.
  T value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      std::move(initiate), asio::use_awaitable);
  co_return value;
}

class HostTag final : public NFCTag {
 public:
  HostTag(HostSend send, ViolationReporter violation, std::shared_ptr<HostLink> link)
      : send_(std::move(send)), violation_(std::move(violation)), link_(std::move(link)) {}

  // `this` is used only inside start, which awaitHost calls while transceive is suspended, and
  // run's keep holds the tag until the exchange ends.
  asio::awaitable<Bytes> transceive(Bytes data) override {
    // A host that reports an error gives the link a failed exchange: an empty answer.
    std::function<void(std::function<void(Bytes)>)> start =
        [this, command = std::move(data)](std::function<void(Bytes)> deliver) {
          link_->post([send = send_, command, deliver = std::move(deliver)] {
            send(command, [deliver](std::optional<Bytes> answer) {
              deliver(answer ? std::move(*answer) : Bytes{});
            });
          });
        };
    Bytes answer = co_await awaitHost<Bytes>(std::move(start), violation_, "transceiveData:");
    co_return answer;
  }

 private:
  HostSend send_;
  ViolationReporter violation_;
  std::shared_ptr<HostLink> link_;
};

// Packs the supplier's two results into one value, because awaitHost resumes with a single
// argument.
struct TagAnswer {
  std::shared_ptr<NFCTag> tag;
  std::optional<Failure> failure;
};

class HostEngine final : public Engine {
 public:
  class Helper final : public NFCHelper {
   public:
    // The engine's callbacks are wrapped to post on `link`, the same link getNFCTag and
    // HostEngine::process post on, so all of a run's host calls share one lane.
    Helper(std::shared_ptr<NFCCallbacks> callbacks, TagSupplier supplier,
           ViolationReporter violation, std::shared_ptr<HostLink> link)
        : NFCHelper(std::make_shared<LinkedNFCCallbacks>(std::move(callbacks), link)),
          supplier_(std::move(supplier)),
          violation_(std::move(violation)),
          link_(std::move(link)) {}

    const std::shared_ptr<HostLink>& link() const { return link_; }

    asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any& parameter) override {
      // process stores the host's parameter as std::shared_ptr<void>; any other content of the
      // std::any gives the supplier a null parameter.
      const auto* held = std::any_cast<std::shared_ptr<void>>(&parameter);
      std::shared_ptr<void> p = held != nullptr ? *held : nullptr;
      std::function<void(std::function<void(TagAnswer)>)> start =
          [this, p](std::function<void(TagAnswer)> deliver) {
            link_->post([supplier = supplier_, p, deliver = std::move(deliver)] {
              supplier(p, [deliver](std::shared_ptr<NFCTag> tag, std::optional<Failure> failure) {
                deliver(TagAnswer{std::move(tag), std::move(failure)});
              });
            });
          };
      TagAnswer answer =
          co_await awaitHost<TagAnswer>(std::move(start), violation_, "getNFCTagParameter:");
      // A supplier failure becomes a runtime_error, which failureOf turns into an OTHER failure
      // carrying the supplier's message.
      if (answer.failure) {
        // The engine ends the run on any failure of its tag supplier.
        throw std::runtime_error(answer.failure->message);
      }
      // A null tag without a failure is passed on to the engine unchanged.
      co_return answer.tag;
    }

   private:
    TagSupplier supplier_;
    ViolationReporter violation_;
    std::shared_ptr<HostLink> link_;
  };

  explicit HostEngine(std::shared_ptr<Helper> helper) : helper_(std::move(helper)) {}

  void setTask(std::shared_ptr<const CommonTask> task) override {
    helper_->setTask(std::move(task));
  }

  void process(std::shared_ptr<void> parameter,
               std::function<void(std::optional<Failure>)> done) override {
    // body takes the helper by value, so the helper lives until the run ends even if the engine is
    // released first.
    auto body = [](std::shared_ptr<Helper> h, std::any p) -> asio::awaitable<void> {
      co_await h->process(std::move(p));
    };
    // The end of the run comes after the run's own callbacks, on the same lane.
    asio::co_spawn(pool(), body(helper_, std::any(std::move(parameter))),
                   [done = std::move(done), link = helper_->link()](const std::exception_ptr& e) {
                     // Any exception ending the run, cancellation included, reaches done as a
                     // Failure; a normal end gives nullopt.
                     link->post([done, f = e ? std::optional<Failure>(failureOf(e))
                                             : std::nullopt] { done(f); });
                   });
  }

 private:
  std::shared_ptr<Helper> helper_;
};

class KitAdapter final : public Adapter {
 public:
  KitAdapter(std::unique_ptr<IOSNFCHelper> helper, std::shared_ptr<HostLink> link)
      : helper_(std::move(helper)), link_(std::move(link)) {}

  // Turns off the link that LinkedIOSCallbacks posts through; its callbacks, queued or later, all
  // pass through that link's switch.
  void closeToHost() override { link_->turnOff(); }
  void startScan() override { helper_->startScan(); }
  void endScan() override { helper_->endScan(); }
  void endScan(const std::string& errorMessage) override { helper_->endScan(errorMessage); }
  void cancel() override { helper_->cancel(); }
  void lock(const std::string& password) override { helper_->lock(password); }
  void unlock(const std::string& password) override { helper_->unlock(password); }
  void setKey(const std::string& password, const std::string& sKey) override {
    helper_->setKey(password, sKey);
  }
  // An exception from the custom-data operation comes back as a Failure; nullopt means nothing was
  // thrown.
  std::optional<Failure> customDataOperation(CustomDataConfig config, DataRef data) override {
    try {
      helper_->customDataOperation(config, std::move(data));
      return std::nullopt;
    } catch (...) {
      return failureOf(std::current_exception());
    }
  }

 private:
  std::unique_ptr<IOSNFCHelper> helper_;
  std::shared_ptr<HostLink> link_;
};

}  // namespace

// Never throws: callers get nullptr when the Link or its lane cannot be made, and must check for
// it.
std::shared_ptr<HostLink> HostLink::make() noexcept {
  try {
    return std::make_shared<Link>();
  } catch (...) {
    return nullptr;
  }
}

// Drops the reference at once on a thread that is neither a host lane nor a kit thread. On those
// threads the release goes to releaseLater, so the object is not torn down inside a call running
// there.
void releaseSoon(std::shared_ptr<void> owned) noexcept {
  if (runtime::HostLane::current() == nullptr && !runtime::onKitThread()) {
    owned.reset();
    return;
  }
  try {
    runtime::releaseLater([owned = std::move(owned)]() mutable { owned.reset(); });
  } catch (...) {
    // releaseLater keeps what it cannot tear down; nothing else to do here.
  }
}

// nullptr when no link can be made; the tag then posts every exchange through its own link.
std::shared_ptr<NFCTag> makeHostTag(HostSend send, ViolationReporter violation) {
  auto link = HostLink::make();
  if (!link) {
    return nullptr;
  }
  return std::make_shared<HostTag>(std::move(send), std::move(violation), std::move(link));
}

void transceive(std::shared_ptr<NFCTag> tag, Bytes command, Completion<Bytes> done) {
  // The reference is taken first because the order in which run's parameters are initialized is
  // unspecified and tag is moved into keep. The DeviceManager wrappers below follow the same
  // pattern, with keep holding the tag the operation uses by reference.
  NFCTag& t = *tag;
  run<Bytes>(std::move(tag), t.transceive(std::move(command)), std::move(done));
}

void init(std::shared_ptr<NFCTag> t, Completion<Outcome<Device>> done) {
  NFCTag& tag = *t;
  // The asio awaitable starts suspended: DeviceManager::init only makes the coroutine here, and it
  // runs when run spawns it on the pool.
  run<Outcome<Device>>(std::move(t), DeviceManager::init(tag), std::move(done));
}

void getRssi(std::shared_ptr<NFCTag> t, Device d, Completion<Outcome<std::uint32_t>> done) {
  NFCTag& tag = *t;
  run<Outcome<std::uint32_t>>(std::move(t), DeviceManager::getRssi(tag, d), std::move(done));
}

void getInfo(std::shared_ptr<NFCTag> t, Device d, Completion<Outcome<DeviceInfo>> done) {
  NFCTag& tag = *t;
  run<Outcome<DeviceInfo>>(std::move(t), DeviceManager::getInfo(tag, d), std::move(done));
}

void select(std::shared_ptr<NFCTag> t, Device d, UserType type, Completion<Result> done) {
  NFCTag& tag = *t;
  run<Result>(std::move(t), DeviceManager::select(tag, d, type), std::move(done));
}

void getVersion(std::shared_ptr<NFCTag> t, Device d, Bytes key, Completion<Outcome<Words>> done) {
  NFCTag& tag = *t;
  run<Outcome<Words>>(std::move(t), DeviceManager::getVersion(tag, d, std::move(key)),
                      std::move(done));
}

void getChargeLevel(std::shared_ptr<NFCTag> t, Device d, Bytes key,
                    Completion<Outcome<ChargeLevel>> done) {
  NFCTag& tag = *t;
  run<Outcome<ChargeLevel>>(std::move(t), DeviceManager::getChargeLevel(tag, d, std::move(key)),
                            std::move(done));
}

void control(std::shared_ptr<NFCTag> t, Device d, Bytes key, Ctrl ctrl, Completion<Result> done) {
  NFCTag& tag = *t;
  run<Result>(std::move(t), DeviceManager::control(tag, d, std::move(key), ctrl), std::move(done));
}

void getControlProgress(std::shared_ptr<NFCTag> t, Device d, Bytes key,
                        Completion<Outcome<ControlProgress>> done) {
  NFCTag& tag = *t;
  run<Outcome<ControlProgress>>(
      std::move(t), DeviceManager::getControlProgress(tag, d, std::move(key)), std::move(done));
}

void setKey(std::shared_ptr<NFCTag> t, Device d, DeviceInfo info, Bytes key, Bytes sKey,
            Completion<Result> done) {
  NFCTag& tag = *t;
  run<Result>(std::move(t), DeviceManager::setKey(tag, d, info, std::move(key), std::move(sKey)),
              std::move(done));
}

void setParameters(std::shared_ptr<NFCTag> t, Device d, Bytes key, Parameters p,
                   Completion<Result> done) {
  NFCTag& tag = *t;
  run<Result>(std::move(t), DeviceManager::setParameters(tag, d, std::move(key), p),
              std::move(done));
}

void getLog(std::shared_ptr<NFCTag> t, Device d, Bytes key,
            Completion<Outcome<std::vector<DeviceLog>>> done) {
  NFCTag& tag = *t;
  run<Outcome<std::vector<DeviceLog>>>(std::move(t), DeviceManager::getLog(tag, d, std::move(key)),
                                       std::move(done));
}

// On an exception, the Failure goes to `failure` and the result is nullopt; on success `failure`
// is left as it was.
std::optional<Bytes> enc(const Bytes& key, const DeviceInfo& info,
                         std::optional<Failure>& failure) {
  try {
    return DeviceManager::enc(key, info);
  } catch (...) {
    failure = failureOf(std::current_exception());
    return std::nullopt;
  }
}

Bytes toFixed16(const std::string& input) {
  return DeviceManager::toFixed16(input);
}

std::shared_ptr<Engine> Engine::make(std::shared_ptr<NFCCallbacks> callbacks, TagSupplier supplier,
                                     ViolationReporter violation, std::shared_ptr<HostLink> link,
                                     std::optional<Failure>& failure) {
  try {
    // A missing link is reported as an allocation failure: the thrown bad_alloc becomes an OTHER
    // failure through failureOf.
    if (!link) {
      throw std::bad_alloc();
    }
    return std::make_shared<HostEngine>(std::make_shared<HostEngine::Helper>(
        std::move(callbacks), std::move(supplier), std::move(violation), std::move(link)));
  } catch (...) {
    failure = failureOf(std::current_exception());
    return nullptr;
  }
}

std::shared_ptr<Adapter> Adapter::make(std::shared_ptr<IOSNFCCallbacks> callbacks,
                                       std::shared_ptr<ReaderPlatform> platform,
                                       std::shared_ptr<HostLink> link,
                                       std::optional<Failure>& failure) {
  try {
    // Same rule as Engine::make: a null link ends in an OTHER failure.
    if (!link) {
      throw std::bad_alloc();
    }
    IOSNFCHelperOptions options;
    options.executor = pool().get_executor();
    // The wrapped callbacks and the KitAdapter share `link`, so closeToHost turns off the link
    // those callbacks post through.
    auto helper = std::make_unique<IOSNFCHelper>(
        std::make_shared<LinkedIOSCallbacks>(std::move(callbacks), link), std::move(platform),
        std::move(options));
    return std::make_shared<KitAdapter>(std::move(helper), std::move(link));
  } catch (...) {
    failure = failureOf(std::current_exception());
    return nullptr;
  }
}

DataRef Adapter::byteArrayToNSData(const Bytes& data) {
  return IOSNFCHelper::byteArrayToNSData(data);
}

Bytes Adapter::nsDataToByteArray(const DataRef& data) {
  return IOSNFCHelper::nsDataToByteArray(data);
}

// Qualified call to the kit's function of the same name; unqualified, it would name this function
// and call itself.
std::int64_t platformGetCurrentTimestamp() {
  return tavrix::platformGetCurrentTimestamp();
}

std::string platformGetName() {
  return tavrix::platformGetName();
}

}  // namespace tavrix::objc
