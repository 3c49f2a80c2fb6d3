// The workflow engine with the host's getNFCTag, and IOSNFCHelper, the host's front door.
#include <any>
#include <chrono>
#include <list>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bindings/c/binding_internal.h"
#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/workflow/nfc_callbacks.h"
#include "tavrix/workflow/nfc_helper.h"

namespace tavrix::binding {
namespace {

// Every pause lasts `ms`, whatever length the kit asks for: tests and demos need not wait 2 s.
PauseFunction fixedPause(std::uint32_t ms) {
  // The requested length is ignored. The timer runs on the awaiting coroutine's own executor, so
  // the pause resumes where the run was.
  return [ms](std::chrono::milliseconds) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  };
}

class CNFCCallbacks final : public NFCCallbacks {
 public:
  // The host's struct is copied. A null pointer gives an all-null set, so every event is then
  // skipped.
  CNFCCallbacks(const TAVRIXNFCCallbacks* c, std::shared_ptr<HostLink> link)
      : c_(c != nullptr ? *c : TAVRIXNFCCallbacks{}), link_(std::move(link)) {}

  void onDiscovered(DeviceInfo info, std::optional<std::uint32_t> rssi) override {
    if (c_.onDiscovered != nullptr) {
      // The device info is converted and copied into the posted closure, so its address stays
      // valid during the host call. The RSSI pointer is null when no RSSI was measured.
      link_->post([c = c_, i = toC(info), rssi] { c.onDiscovered(c.user, &i, rssi ? &*rssi : nullptr); });
    }
  }

  void onFinished() override {
    if (c_.onFinished != nullptr) {
      link_->post([c = c_] { c.onFinished(c.user); });
    }
  }

 private:
  const TAVRIXNFCCallbacks c_;
  const std::shared_ptr<HostLink> link_;
};

// The engine whose tags come from the host's getNFCTag.
class HostNFCHelper final : public NFCHelper {
 public:
  HostNFCHelper(std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause, TAVRIXGetNFCTagFn fn,
                void* user, std::shared_ptr<HostLink> link)
      : NFCHelper(std::move(callbacks), std::move(pause)),
        fn_(fn),
        user_(user),
        link_(std::move(link)) {}

  // The parameter is always the void* that processRun wrapped, so the any_cast matches the type it
  // was stored with.
  asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any& parameter) override {
    void* p = std::any_cast<void*>(parameter);
    const Answer a = co_await awaitHost(AnswerKind::TAG, link_.get(), [&](TAVRIXCompletion c) {
      // If the engine is freed while this is waiting, the request fails with this message and the
      // run ends with an error.
      askHost(link_, "The engine was freed", [fn = fn_, user = user_, p, c] { fn(user, p, c); });
    });
    if (a.error) {
      // The engine ends the run on any error of its tag supplier.
      throw std::runtime_error(*a.error);
    }
    co_return a.tag;
  }

 private:
  const TAVRIXGetNFCTagFn fn_;
  void* const user_;
  const std::shared_ptr<HostLink> link_;
};

class CIOSCallbacks final : public IOSNFCCallbacks {
 public:
  // The callback set is copied, so the host's struct need not outlive the call that created the
  // helper.
  CIOSCallbacks(const TAVRIXIOSNFCCallbacks& c, std::shared_ptr<HostLink> link)
      : c_(c), link_(std::move(link)) {}

  void discovered(std::string id, bool isNew, std::int32_t rssi) override {
    if (c_.discovered != nullptr) {
      // The id is moved into the closure, so c_str() stays valid for the whole host call.
      link_->post([c = c_, id = std::move(id), isNew, rssi] {
        c.discovered(c.user, id.c_str(), isNew, rssi);
      });
    }
  }
  void finished() override {
    if (c_.finished != nullptr) {
      link_->post([c = c_] { c.finished(c.user); });
    }
  }
  void charging(std::string res, std::int32_t level) override {
    if (c_.charging != nullptr) {
      link_->post([c = c_, res = std::move(res), level] { c.charging(c.user, res.c_str(), level); });
    }
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    if (c_.controlling != nullptr) {
      link_->post([c = c_, res = std::move(res), progress, ctrl = std::move(ctrl)] {
        c.controlling(c.user, res.c_str(), progress, ctrl.c_str());
      });
    }
  }
  void setKey(std::string res, std::string password) override {
    if (c_.setKey != nullptr) {
      link_->post([c = c_, res = std::move(res), password = std::move(password)] {
        c.setKey(c.user, res.c_str(), password.c_str());
      });
    }
  }
  void customData(std::string res, CustomDataConfig config, DataRef data) override {
    if (c_.customData != nullptr) {
      link_->post([c = c_, res = std::move(res), config, data = std::move(data)] {
        // `d` lives on the posted closure's stack; the host gets its address only when `data`
        // holds something, otherwise a null pointer.
        const TAVRIXData d{data};
        c.customData(c.user, res.c_str(), static_cast<TAVRIXCustomDataConfig>(config),
                     data ? &d : nullptr);
      });
    }
  }

 private:
  const TAVRIXIOSNFCCallbacks c_;
  const std::shared_ptr<HostLink> link_;
};

}  // namespace
}  // namespace tavrix::binding

using namespace tavrix;
using namespace tavrix::binding;

struct TAVRIXNFCHelper {
  std::shared_ptr<HostNFCHelper> helper;
  std::shared_ptr<HostLink> link;
  // Runs not yet ended, cancelled when the host frees the engine.
  std::mutex mutex;
  // Weak references, so a run that ended and released its Operation is not kept alive here;
  // expired entries are pruned on each process call.
  std::list<std::weak_ptr<Operation>> runs;
};

struct TAVRIXIOSNFCHelper {
  std::shared_ptr<HostLink> link;
  // Declared after `link`, so it is destroyed before the link it posts its callbacks through.
  std::unique_ptr<IOSNFCHelper> helper;
};

namespace {

int newNFCHelper(const TAVRIXNFCCallbacks* callbacks, TAVRIXGetNFCTagFn getNFCTag, void* user,
                 PauseFunction pause, TAVRIXNFCHelper** out) {
  return guarded([&] {
    if (getNFCTag == nullptr) {
      return nullArgument("getNFCTag");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // One link is shared by the handle, the callbacks and the tag supplier, so freeing the handle
    // reaches all three.
    auto link = HostLink::make();
    auto h = std::make_unique<TAVRIXNFCHelper>();
    h->link = link;
    h->helper = std::make_shared<HostNFCHelper>(std::make_shared<CNFCCallbacks>(callbacks, link),
                                                std::move(pause), getNFCTag, user, link);
    *out = h.release();
    return TAVRIX_OK;
  });
}

asio::awaitable<void> processRun(std::shared_ptr<HostNFCHelper> helper,
                                 std::shared_ptr<Operation> op, std::shared_ptr<HostLink> link,
                                 void* parameter, TAVRIXErrorCompletionFn fn, void* user) {
  std::exception_ptr failure;
  try {
    // The parameter is wrapped as void*, the type getNFCTag casts back to.
    co_await helper->process(std::any(parameter));
  } catch (...) {
    failure = std::current_exception();
  }
  // As in runOperation: a cancelled run reports TAVRIX_CANCELLED whatever the engine returned,
  // otherwise a thrown failure is mapped to its code and message.
  op->done = true;
  std::optional<End> end;
  if (op->cancelled) {
    end = End{TAVRIX_CANCELLED, op->message};
  } else if (const auto f = failureOf(failure)) {
    end = End{f->code, f->message};
  }
  // After the engine's own callbacks of this run, on the same lane.
  link->post([fn, user, end = std::move(end)] {
    if (end) {
      const TAVRIXError e = end->view();
      fn(user, &e);
    } else {
      fn(user, nullptr);
    }
  });
}

int newIOSHelper(const TAVRIXIOSNFCCallbacks* callback, const TAVRIXReaderPlatform* platform,
                 PauseFunction pause, TAVRIXIOSNFCHelper** out) {
  return guarded([&] {
    if (callback == nullptr) {
      return nullArgument("callback");
    }
    if (platform == nullptr) {
      return nullArgument("platform");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    auto link = HostLink::make();
    IOSNFCHelperOptions options;
    options.pause = std::move(pause);
    // Runs and re-arm waits on the kit's pool; the callbacks come through the link.
    options.executor = runtime::kitPool().get_executor();
    auto h = std::make_unique<TAVRIXIOSNFCHelper>();
    h->link = link;
    h->helper = std::make_unique<IOSNFCHelper>(std::make_shared<CIOSCallbacks>(*callback, link),
                                               platform->platform, std::move(options));
    *out = h.release();
    return TAVRIX_OK;
  });
}

template <class F>
int withIOSHelper(TAVRIXIOSNFCHelper* helper, F f) {
  // Only a null helper is reported here; anything the helper throws is left to guarded.
  return guarded([&] {
    if (helper == nullptr) {
      return nullArgument("helper");
    }
    f(*helper->helper);
    return TAVRIX_OK;
  });
}

int textRequired(const char* s, const char* what) {
  return s == nullptr ? nullArgument(what) : TAVRIX_OK;
}

}  // namespace

extern "C" {

int TAVRIXNFCHelper_new(const TAVRIXNFCCallbacks* callbacks, TAVRIXGetNFCTagFn getNFCTag,
                        void* user, TAVRIXNFCHelper** out) {
  return newNFCHelper(callbacks, getNFCTag, user, {}, out);
}

int TAVRIXNFCHelper_newWithPause(const TAVRIXNFCCallbacks* callbacks, TAVRIXGetNFCTagFn getNFCTag,
                                 void* user, uint32_t pauseMs, TAVRIXNFCHelper** out) {
  return newNFCHelper(callbacks, getNFCTag, user, fixedPause(pauseMs), out);
}

void TAVRIXNFCHelper_free(TAVRIXNFCHelper* helper) {
  if (helper == nullptr) {
    return;
  }
  // The order matters: callbacks stop, waiting tag requests fail, then every live run is cancelled
  // under the mutex so process cannot add a run mid-loop.
  helper->link->callbacks.turnOff();
  failOutstanding(helper->link.get(), "The engine was freed");
  {
    std::lock_guard lock(helper->mutex);
    for (const auto& run : helper->runs) {
      if (auto op = run.lock()) {
        op->cancel(std::nullopt);
      }
    }
  }
  // Runs still under way keep the engine alive until they have ended.
  delete helper;
}

int TAVRIXNFCHelper_setTask(TAVRIXNFCHelper* helper, const TAVRIXCommonTask* task) {
  return guarded([&] {
    if (helper == nullptr) {
      return nullArgument("helper");
    }
    // A null task is passed through as null rather than rejected.
    helper->helper->setTask(task != nullptr ? task->task : nullptr);
    return TAVRIX_OK;
  });
}

int TAVRIXNFCHelper_process(TAVRIXNFCHelper* helper, void* parameter, TAVRIXErrorCompletionFn fn,
                            void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (helper == nullptr) {
      return nullArgument("helper");
    }
    if (fn == nullptr) {
      return nullArgument("fn");
    }
    auto operation = std::make_shared<Operation>();
    std::unique_ptr<TAVRIXOperation> handle;
    if (op != nullptr) {
      handle = std::make_unique<TAVRIXOperation>(TAVRIXOperation{operation});
    }
    {
      // The run is registered before it is spawned, so a free that comes right after this call
      // still finds it and can cancel it.
      std::lock_guard lock(helper->mutex);
      // Ended runs are dropped here, so the list holds at most the runs still alive plus the newly
      // added one.
      helper->runs.remove_if([](const std::weak_ptr<Operation>& w) { return w.expired(); });
      helper->runs.push_back(operation);
    }
    asio::co_spawn(operation->strand,
                   processRun(helper->helper, operation, helper->link, parameter, fn, user),
                   asio::bind_cancellation_slot(operation->signal.slot(), asio::detached));
    if (op != nullptr) {
      *op = handle.release();
    }
    return TAVRIX_OK;
  });
}

void TAVRIXReaderPlatform_free(TAVRIXReaderPlatform* platform) {
  // The last reference to a reader stops its thread, which may be waiting for this very call.
  release(std::unique_ptr<TAVRIXReaderPlatform>(platform));
}

int TAVRIXIOSNFCHelper_new(const TAVRIXIOSNFCCallbacks* callback,
                           const TAVRIXReaderPlatform* platform, TAVRIXIOSNFCHelper** out) {
  return newIOSHelper(callback, platform, {}, out);
}

int TAVRIXIOSNFCHelper_newWithPause(const TAVRIXIOSNFCCallbacks* callback,
                                    const TAVRIXReaderPlatform* platform, uint32_t pauseMs,
                                    TAVRIXIOSNFCHelper** out) {
  return newIOSHelper(callback, platform, fixedPause(pauseMs), out);
}

void TAVRIXIOSNFCHelper_free(TAVRIXIOSNFCHelper* helper) {
  if (helper == nullptr) {
    return;
  }
  // No callback begins after this; one in progress on another thread is waited for.
  helper->link->callbacks.turnOff();
  // The adapter waits for its run when torn down, and the run may wait for the host call this
  // release is made from (a host tag relaying its exchange): then it is torn down later.
  release(std::unique_ptr<TAVRIXIOSNFCHelper>(helper));
}

int TAVRIXIOSNFCHelper_startScan(TAVRIXIOSNFCHelper* helper, TAVRIXScanStatus* status) {
  return guarded([&] {
    if (helper == nullptr) {
      return nullArgument("helper");
    }
    const ScanStart s = helper->helper->startScan();
    // A missing reader is still a successful call: the reason goes to the last message, and the
    // result is given through `status`.
    if (s.status == ScanStatus::NO_READER) {
      setLastMessage(s.error);
    }
    if (status != nullptr) {
      *status = s.status == ScanStatus::STARTED     ? TAVRIXScanStatus_STARTED
                : s.status == ScanStatus::NOT_READY ? TAVRIXScanStatus_NOT_READY
                                                    : TAVRIXScanStatus_NO_READER;
    }
    return TAVRIX_OK;
  });
}

int TAVRIXIOSNFCHelper_endScan(TAVRIXIOSNFCHelper* helper) {
  return withIOSHelper(helper, [](IOSNFCHelper& h) { h.endScan(); });
}

int TAVRIXIOSNFCHelper_endScanErrorMessage(TAVRIXIOSNFCHelper* helper, const char* errorMessage) {
  // The message is checked before the helper, so a null message is reported even when the helper
  // is null too.
  if (const int rc = guarded([&] { return textRequired(errorMessage, "errorMessage"); })) {
    return rc;
  }
  return withIOSHelper(helper, [&](IOSNFCHelper& h) { h.endScan(std::string(errorMessage)); });
}

int TAVRIXIOSNFCHelper_cancel(TAVRIXIOSNFCHelper* helper) {
  return withIOSHelper(helper, [](IOSNFCHelper& h) { h.cancel(); });
}

int TAVRIXIOSNFCHelper_lock(TAVRIXIOSNFCHelper* helper, const char* password) {
  if (const int rc = guarded([&] { return textRequired(password, "password"); })) {
    return rc;
  }
  return withIOSHelper(helper, [&](IOSNFCHelper& h) { h.lock(password); });
}

int TAVRIXIOSNFCHelper_unlock(TAVRIXIOSNFCHelper* helper, const char* password) {
  if (const int rc = guarded([&] { return textRequired(password, "password"); })) {
    return rc;
  }
  return withIOSHelper(helper, [&](IOSNFCHelper& h) { h.unlock(password); });
}

int TAVRIXIOSNFCHelper_setKey(TAVRIXIOSNFCHelper* helper, const char* password, const char* sKey) {
  if (const int rc = guarded([&] {
        // The password is checked before sKey, and only the first missing one is reported.
        const int p = textRequired(password, "password");
        return p != TAVRIX_OK ? p : textRequired(sKey, "sKey");
      })) {
    return rc;
  }
  return withIOSHelper(helper, [&](IOSNFCHelper& h) { h.setKey(password, sKey); });
}

int TAVRIXIOSNFCHelper_customDataOperation(TAVRIXIOSNFCHelper* helper,
                                           TAVRIXCustomDataConfig config,
                                           const TAVRIXData* customData) {
  return guarded([&] {
    if (helper == nullptr) {
      return nullArgument("helper");
    }
    const CustomDataConfig c = checkedConfig(config, "config");
    // A null `customData` is passed on as a null reference, not rejected.
    helper->helper->customDataOperation(c, customData != nullptr ? customData->ref : nullptr);
    return TAVRIX_OK;
  });
}

int TAVRIXIOSNFCHelper_byteArrayToNSData(const uint8_t* data, size_t size, TAVRIXData** out) {
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
    // Size is checked before the pointer, so (nullptr, 0) is reported as an empty array, not as a
    // null argument.
    if (size == 0) {
      return fail(TAVRIX_ERROR_INVALID_ARGUMENT, "Byte array must not be empty");
    }
    if (data == nullptr) {
      return nullArgument("data");
    }
    *out = new TAVRIXData{IOSNFCHelper::byteArrayToNSData(bytesArg(data, size))};
    return TAVRIX_OK;
  });
}

int TAVRIXIOSNFCHelper_nsDataToByteArray(const TAVRIXData* data, uint8_t* out, size_t capacity,
                                         size_t* length) {
  return guarded([&] {
    if (length == nullptr) {
      return nullArgument("length");
    }
    // A null `out` with capacity 0 is a size query: nothing is copied and `length` still gets the
    // full size.
    if (out == nullptr && capacity != 0) {
      return nullArgument("out");
    }
    const Bytes bytes = IOSNFCHelper::nsDataToByteArray(data != nullptr ? data->ref : nullptr);
    // The copy is truncated to capacity while `length` reports the full size: 10 bytes with
    // capacity 4 copies 4 and sets length to 10.
    std::copy_n(bytes.begin(), std::min(capacity, bytes.size()), out);
    *length = bytes.size();
    return TAVRIX_OK;
  });
}

}  // extern "C"
