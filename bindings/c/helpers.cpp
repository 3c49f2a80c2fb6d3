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
  return [ms](std::chrono::milliseconds) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  };
}

class CNFCCallbacks final : public NFCCallbacks {
 public:
  CNFCCallbacks(const TAVRIXNFCCallbacks* c, std::shared_ptr<Gate> gate)
      : c_(c != nullptr ? *c : TAVRIXNFCCallbacks{}), gate_(std::move(gate)) {}

  void onDiscovered(DeviceInfo info, std::optional<std::uint32_t> rssi) override {
    const TAVRIXDeviceInfo i = toC(info);
    gate_->call([&] {
      if (c_.onDiscovered != nullptr) {
        c_.onDiscovered(c_.user, &i, rssi ? &*rssi : nullptr);
      }
    });
  }

  void onFinished() override {
    gate_->call([&] {
      if (c_.onFinished != nullptr) {
        c_.onFinished(c_.user);
      }
    });
  }

 private:
  const TAVRIXNFCCallbacks c_;
  const std::shared_ptr<Gate> gate_;
};

// The engine whose tags come from the host's getNFCTag.
class HostNFCHelper final : public NFCHelper {
 public:
  HostNFCHelper(std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause, TAVRIXGetNFCTagFn fn,
                void* user, std::shared_ptr<Gate> gate)
      : NFCHelper(std::move(callbacks), std::move(pause)),
        fn_(fn),
        user_(user),
        gate_(std::move(gate)) {}

  asio::awaitable<std::shared_ptr<NFCTag>> getNFCTag(const std::any& parameter) override {
    void* p = std::any_cast<void*>(parameter);
    const Answer a = co_await awaitHost(AnswerKind::TAG, gate_.get(), [&](TAVRIXCompletion c) {
      if (!gate_->call([&] { fn_(user_, p, c); })) {
        failOutstanding(gate_.get(), "The engine was freed");
      }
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
  const std::shared_ptr<Gate> gate_;
};

class CIOSCallbacks final : public IOSNFCCallbacks {
 public:
  CIOSCallbacks(const TAVRIXIOSNFCCallbacks& c, std::shared_ptr<Gate> gate)
      : c_(c), gate_(std::move(gate)) {}

  void discovered(std::string id, bool isNew, std::int32_t rssi) override {
    call(c_.discovered, id.c_str(), isNew, rssi);
  }
  void finished() override { call(c_.finished); }
  void charging(std::string res, std::int32_t level) override {
    call(c_.charging, res.c_str(), level);
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    call(c_.controlling, res.c_str(), progress, ctrl.c_str());
  }
  void setKey(std::string res, std::string password) override {
    call(c_.setKey, res.c_str(), password.c_str());
  }
  void customData(std::string res, CustomDataConfig config, DataRef data) override {
    const TAVRIXData d{data};
    call(c_.customData, res.c_str(), static_cast<TAVRIXCustomDataConfig>(config),
         data ? &d : nullptr);
  }

 private:
  template <class Fn, class... Args>
  void call(Fn fn, Args... args) {
    gate_->call([&] {
      if (fn != nullptr) {
        fn(c_.user, args...);
      }
    });
  }

  const TAVRIXIOSNFCCallbacks c_;
  const std::shared_ptr<Gate> gate_;
};

}  // namespace
}  // namespace tavrix::binding

using namespace tavrix;
using namespace tavrix::binding;

struct TAVRIXNFCHelper {
  std::shared_ptr<HostNFCHelper> helper;
  std::shared_ptr<Gate> gate;
  // Runs not yet ended, cancelled when the host frees the engine.
  std::mutex mutex;
  std::list<std::weak_ptr<Operation>> runs;
};

struct TAVRIXIOSNFCHelper {
  std::shared_ptr<Gate> gate;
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
    auto gate = std::make_shared<Gate>();
    auto h = std::make_unique<TAVRIXNFCHelper>();
    h->gate = gate;
    h->helper = std::make_shared<HostNFCHelper>(std::make_shared<CNFCCallbacks>(callbacks, gate),
                                                std::move(pause), getNFCTag, user, gate);
    *out = h.release();
    return TAVRIX_OK;
  });
}

asio::awaitable<void> processRun(std::shared_ptr<HostNFCHelper> helper,
                                 std::shared_ptr<Operation> op, std::shared_ptr<Gate> gate,
                                 void* parameter, TAVRIXErrorCompletionFn fn, void* user) {
  std::exception_ptr failure;
  try {
    co_await helper->process(std::any(parameter));
  } catch (...) {
    failure = std::current_exception();
  }
  op->done = true;
  gate->call([&] {
    if (op->cancelled) {
      const TAVRIXError e{TAVRIX_CANCELLED, op->message ? op->message->c_str() : nullptr};
      fn(user, &e);
    } else if (const auto f = failureOf(failure)) {
      const TAVRIXError e{f->code, f->message.c_str()};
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
    auto gate = std::make_shared<Gate>();
    IOSNFCHelperOptions options;
    options.pause = std::move(pause);
    auto h = std::make_unique<TAVRIXIOSNFCHelper>();
    h->gate = gate;
    h->helper = std::make_unique<IOSNFCHelper>(std::make_shared<CIOSCallbacks>(*callback, gate),
                                               platform->platform, std::move(options));
    *out = h.release();
    return TAVRIX_OK;
  });
}

template <class F>
int withIOSHelper(TAVRIXIOSNFCHelper* helper, F f) {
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
  helper->gate->close();
  failOutstanding(helper->gate.get(), "The engine was freed");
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
      std::lock_guard lock(helper->mutex);
      helper->runs.remove_if([](const std::weak_ptr<Operation>& w) { return w.expired(); });
      helper->runs.push_back(operation);
    }
    asio::co_spawn(operation->strand,
                   processRun(helper->helper, operation, helper->gate, parameter, fn, user),
                   asio::bind_cancellation_slot(operation->signal.slot(), asio::detached));
    if (op != nullptr) {
      *op = handle.release();
    }
    return TAVRIX_OK;
  });
}

void TAVRIXReaderPlatform_free(TAVRIXReaderPlatform* platform) {
  delete platform;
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
  const bool fromOwnCallback = helper->gate->callingThreadInside();
  helper->gate->close();
  std::unique_ptr<TAVRIXIOSNFCHelper> owned(helper);
  if (fromOwnCallback) {
    // The adapter waits for its run when destroyed, and this thread is that run: let a kit
    // thread do it once the callback has returned.
    try {
      asio::post(pool(), [h = std::shared_ptr<TAVRIXIOSNFCHelper>(std::move(owned))] {});
    } catch (...) {
      // Without memory for the hand-over the adapter is left alive rather than deadlocking.
      (void)owned.release();
    }
  }
}

int TAVRIXIOSNFCHelper_startScan(TAVRIXIOSNFCHelper* helper, TAVRIXScanStatus* status) {
  return guarded([&] {
    if (helper == nullptr) {
      return nullArgument("helper");
    }
    const ScanStart s = helper->helper->startScan();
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
    helper->helper->customDataOperation(c, customData != nullptr ? customData->ref : nullptr);
    return TAVRIX_OK;
  });
}

int TAVRIXIOSNFCHelper_byteArrayToNSData(const uint8_t* data, size_t size, TAVRIXData** out) {
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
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
    if (out == nullptr && capacity != 0) {
      return nullArgument("out");
    }
    const Bytes bytes = IOSNFCHelper::nsDataToByteArray(data != nullptr ? data->ref : nullptr);
    std::copy_n(bytes.begin(), std::min(capacity, bytes.size()), out);
    *length = bytes.size();
    return TAVRIX_OK;
  });
}

}  // extern "C"
