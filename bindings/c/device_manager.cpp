// Host-implemented tags and the lock commands: every command runs as one operation on the
// binding's threads and completes exactly once.
#include <array>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "bindings/c/binding_internal.h"
#include "tavrix/protocol/device_manager.h"

namespace tavrix::binding {
namespace {

// A tag whose exchanges the host carries out. Once the host frees it, no exchange reaches the
// host any more: waiting ones and later ones fail.
class HostTag final : public NFCTag {
 public:
  // Keeps the host's function, its user pointer and the link shared with the owning TAVRIXNFCTag,
  // so an exchange can still be relayed while commands launched earlier hold this tag.
  HostTag(TAVRIXTransceiveFn fn, void* user, std::shared_ptr<HostLink> link)
      : fn_(fn), user_(user), link_(std::move(link)) {}

  asio::awaitable<Bytes> transceive(Bytes data) override {
    // The request is built inside the awaitHost callback, which supplies the completion the host
    // must call. The closure copies `data`, so the pointer handed to the host points into that
    // copy and not into this coroutine frame.
    const Answer a = co_await awaitHost(AnswerKind::BYTES, link_.get(), [&](TAVRIXCompletion c) {
      askHost(link_, "The tag was freed",
              [fn = fn_, user = user_, data, c] { fn(user, data.data(), data.size(), c); });
    });
    // An error answer, including the one left when the tag is freed, becomes an exception here
    // instead of a result.
    if (a.error) {
      // The tag link treats a throwing exchange like an empty answer: a failed exchange.
      throw std::runtime_error(*a.error);
    }
    // An answer that carries no bytes is handed back as an empty buffer, never as an error.
    co_return a.bytes.value_or(Bytes{});
  }

 private:
  const TAVRIXTransceiveFn fn_;
  void* const user_;
  const std::shared_ptr<HostLink> link_;
};

// Runs `work` (a coroutine giving T) as one operation on the kit's threads and hands the end to
// `finish` on a host-call thread: (nullptr, value) on success, (error, nullptr) otherwise.
template <class T, class Work, class Finish>
asio::awaitable<void> runOperation(std::shared_ptr<Operation> op, Work work, Finish finish) {
  // The value stays empty when `work` throws; `finish` only dereferences it when no end was
  // recorded.
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await work());
  } catch (...) {
    failure = std::current_exception();
  }
  // Marked done before the end is chosen, so a cancel that arrives from now on finds the operation
  // already finished.
  op->done = true;
  std::optional<End> end;
  // Cancellation takes precedence: a run cancelled by the host reports TAVRIX_CANCELLED with the
  // cancel message even if `work` returned a value.
  if (op->cancelled) {
    end = End{TAVRIX_CANCELLED, op->message};
  } else if (const auto f = failureOf(failure)) {
    end = End{f->code, f->message};
  }
  // Everything `finish` needs is moved into the closure, because the closure runs after this
  // coroutine frame may be gone.
  complete([end = std::move(end), value = std::move(value), finish = std::move(finish)] {
    if (end) {
      const TAVRIXError e = end->view();
      finish(&e, nullptr);
    } else {
      finish(nullptr, &*value);
    }
  });
}

// Starts a command on the operation's strand and, when `out` is given, hands the host a handle
// that shares the Operation so it can cancel. The handle is allocated before co_spawn: if that
// allocation throws, guarded reports the error and no operation was started, so no completion ever
// follows a failed call.
template <class T, class Work, class Finish>
int launch(TAVRIXOperation** out, Work work, Finish finish) {
  auto op = std::make_shared<Operation>();
  std::unique_ptr<TAVRIXOperation> handle;
  if (out != nullptr) {
    handle = std::make_unique<TAVRIXOperation>(TAVRIXOperation{op});
  }
  asio::co_spawn(op->strand, runOperation<T>(op, std::move(work), std::move(finish)),
                 asio::bind_cancellation_slot(op->signal.slot(), asio::detached));
  if (out != nullptr) {
    *out = handle.release();
  }
  return TAVRIX_OK;
}

// The arguments every command shares, checked before anything starts.
int checkCommon(const TAVRIXNFCTag* t, const TAVRIXDevice* d, bool fnGiven) {
  // Arguments are checked in order t, d, fn, and only the first missing one is reported.
  if (t == nullptr) {
    return nullArgument("t");
  }
  if (d == nullptr) {
    return nullArgument("d");
  }
  if (!fnGiven) {
    return nullArgument("fn");
  }
  return TAVRIX_OK;
}

// A null key is accepted only with size 0. For example (nullptr, 0) passes, while (nullptr, 16) is
// reported under the given argument name.
int checkKey(const std::uint8_t* key, std::size_t size, const char* what) {
  return key == nullptr && size != 0 ? nullArgument(what) : TAVRIX_OK;
}

// Completions for the result pair of an Outcome<V>: the value converted to C for the call.
template <class V, class Fn, class Convert>
auto pairFinish(Fn fn, void* user, Convert convert) {
  // Exactly one of three shapes reaches the host. An error gives TAVRIXResult_ERROR with no value.
  // An outcome without a value gives its result with a null pointer. Otherwise the converted value
  // is passed by the address of a local, which is valid only during the host call.
  return [fn, user, convert](const TAVRIXError* e, const Outcome<V>* o) {
    if (e != nullptr) {
      fn(user, e, TAVRIXResult_ERROR, nullptr);
      return;
    }
    if (!o->value()) {
      fn(user, nullptr, toC(o->result()), nullptr);
      return;
    }
    const auto c = convert(*o->value());
    fn(user, nullptr, toC(o->result()), &c);
  };
}

auto resultFinish(TAVRIXResultCompletionFn fn, void* user) {
  // `r` is dereferenced only when there is no error, so an error always maps to
  // TAVRIXResult_ERROR.
  return [fn, user](const TAVRIXError* e, const Result* r) {
    fn(user, e, e != nullptr ? TAVRIXResult_ERROR : toC(*r));
  };
}

// An empty list must still be told apart from an absent one.
const std::uint32_t kNoWords[1] = {0};

}  // namespace
}  // namespace tavrix::binding

using namespace tavrix;
using namespace tavrix::binding;

extern "C" {

int TAVRIXNFCTag_new(TAVRIXTransceiveFn transceive, void* user, TAVRIXNFCTag** out) {
  return guarded([&] {
    // Both arguments are checked before anything is allocated, so a rejected call creates no link
    // and no tag.
    if (transceive == nullptr) {
      return nullArgument("transceive");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // The link is shared by the HostTag and the handle, so freeing the handle can reach exchanges
    // the tag is still waiting on.
    auto link = HostLink::make();
    *out = new TAVRIXNFCTag{std::make_shared<HostTag>(transceive, user, link), link};
    return TAVRIX_OK;
  });
}

void TAVRIXNFCTag_free(TAVRIXNFCTag* tag) {
  if (tag == nullptr) {
    return;
  }
  // Callbacks are turned off first, then waiting exchanges are failed, so a transceive still
  // waiting on the host throws "The tag was freed". Commands already launched keep their own copy
  // of the shared HostTag, so deleting the handle does not destroy it under them.
  if (tag->link) {
    tag->link->callbacks.turnOff();
    failOutstanding(tag->link.get(), "The tag was freed");
  }
  delete tag;
}

int TAVRIXNFCTag_transceive(const TAVRIXNFCTag* tag, const uint8_t* data, size_t size,
                            TAVRIXBytesCompletionFn fn, void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (tag == nullptr) {
      return nullArgument("tag");
    }
    if (data == nullptr && size != 0) {
      return nullArgument("data");
    }
    if (fn == nullptr) {
      return nullArgument("fn");
    }
    // The shared tag and a copy of the command bytes are captured, so neither the handle nor the
    // host's buffer must outlive this call.
    auto t = tag->tag;
    Bytes command = bytesArg(data, size);
    return launch<Bytes>(
        op, [t, command]() { return t->transceive(command); },
        [fn, user](const TAVRIXError* e, const Bytes* answer) {
          // An empty answer is delivered as a non-null pointer with size 0. A null pointer is used
          // only together with an error.
          static const std::uint8_t kNoBytes[1] = {0};
          if (e != nullptr) {
            fn(user, e, nullptr, 0);
          } else {
            fn(user, nullptr, answer->empty() ? kNoBytes : answer->data(), answer->size());
          }
        });
  });
}

int TAVRIXDeviceManager_init(const TAVRIXNFCTag* t, TAVRIXDeviceCompletionFn fn, void* user,
                             TAVRIXOperation** op) {
  return guarded([&] {
    if (t == nullptr) {
      return nullArgument("t");
    }
    if (fn == nullptr) {
      return nullArgument("fn");
    }
    // Init takes no device and so skips checkCommon; it checks only the tag and the completion.
    auto tag = t->tag;
    return launch<Outcome<Device>>(
        op, [tag]() { return DeviceManager::init(*tag); },
        pairFinish<Device>(fn, user, [](const Device& v) { return toC(v); }));
  });
}

int TAVRIXDeviceManager_getRssi(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                TAVRIXUIntCompletionFn fn, void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    // The host's device struct is read only during this call; the operation keeps the converted
    // value.
    const Device dev = toKit(*d);
    return launch<Outcome<std::uint32_t>>(
        op, [tag, dev]() { return DeviceManager::getRssi(*tag, dev); },
        pairFinish<std::uint32_t>(fn, user, [](std::uint32_t v) { return v; }));
  });
}

int TAVRIXDeviceManager_getInfo(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                TAVRIXDeviceInfoCompletionFn fn, void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    const Device dev = toKit(*d);
    return launch<Outcome<DeviceInfo>>(
        op, [tag, dev]() { return DeviceManager::getInfo(*tag, dev); },
        pairFinish<DeviceInfo>(fn, user, [](const DeviceInfo& v) { return toC(v); }));
  });
}

int TAVRIXDeviceManager_select(const TAVRIXNFCTag* t, const TAVRIXDevice* d, TAVRIXUserType type,
                               TAVRIXResultCompletionFn fn, void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    // The user type is converted before launch, so any failure raised while checking it ends this
    // call and starts no operation.
    const UserType ut = checkedUserType(type, "type");
    auto tag = t->tag;
    const Device dev = toKit(*d);
    return launch<Result>(
        op, [tag, dev, ut]() { return DeviceManager::select(*tag, dev, ut); },
        resultFinish(fn, user));
  });
}

int TAVRIXDeviceManager_getVersion(const TAVRIXNFCTag* t, const TAVRIXDevice* d, const uint8_t* key,
                                   size_t keySize, TAVRIXWordsCompletionFn fn, void* user,
                                   TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    // The key is checked after the common arguments, so a missing tag is reported before a bad
    // key.
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    const Device dev = toKit(*d);
    // The key bytes are copied now; the host may reuse its buffer as soon as this returns.
    Bytes k = bytesArg(key, keySize);
    return launch<Outcome<Words>>(
        op, [tag, dev, k]() { return DeviceManager::getVersion(*tag, dev, k); },
        [fn, user](const TAVRIXError* e, const Outcome<Words>* o) {
          if (e != nullptr) {
            fn(user, e, TAVRIXResult_ERROR, nullptr, 0);
          } else if (!o->value()) {
            fn(user, nullptr, toC(o->result()), nullptr, 0);
          } else {
            const Words& w = *o->value();
            // For example, a success with zero words passes kNoWords and 0, while an outcome
            // without a value passes nullptr and 0.
            fn(user, nullptr, toC(o->result()), w.empty() ? kNoWords : w.data(), w.size());
          }
        });
  });
}

int TAVRIXDeviceManager_getChargeLevel(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                       const uint8_t* key, size_t keySize,
                                       TAVRIXChargeLevelCompletionFn fn, void* user,
                                       TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    const Device dev = toKit(*d);
    Bytes k = bytesArg(key, keySize);
    return launch<Outcome<ChargeLevel>>(
        op, [tag, dev, k]() { return DeviceManager::getChargeLevel(*tag, dev, k); },
        pairFinish<ChargeLevel>(fn, user, [](const ChargeLevel& v) { return toC(v); }));
  });
}

int TAVRIXDeviceManager_control(const TAVRIXNFCTag* t, const TAVRIXDevice* d, const uint8_t* key,
                                size_t keySize, TAVRIXCtrl ctrl, TAVRIXResultCompletionFn fn,
                                void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    // The control value is checked here, before the key is copied and before anything is launched.
    const Ctrl c = checkedCtrl(ctrl, "ctrl");
    auto tag = t->tag;
    const Device dev = toKit(*d);
    Bytes k = bytesArg(key, keySize);
    return launch<Result>(
        op, [tag, dev, k, c]() { return DeviceManager::control(*tag, dev, k, c); },
        resultFinish(fn, user));
  });
}

int TAVRIXDeviceManager_getControlProgress(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                           const uint8_t* key, size_t keySize,
                                           TAVRIXControlProgressCompletionFn fn, void* user,
                                           TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    const Device dev = toKit(*d);
    Bytes k = bytesArg(key, keySize);
    return launch<Outcome<ControlProgress>>(
        op, [tag, dev, k]() { return DeviceManager::getControlProgress(*tag, dev, k); },
        pairFinish<ControlProgress>(fn, user, [](const ControlProgress& v) { return toC(v); }));
  });
}

int TAVRIXDeviceManager_setKey(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                               const TAVRIXDeviceInfo* info, const uint8_t* key, size_t keySize,
                               const uint8_t* sKey, size_t sKeySize, TAVRIXResultCompletionFn fn,
                               void* user, TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    // `info` is checked between the common arguments and the keys, so a null info is reported
    // before a bad key or sKey.
    if (info == nullptr) {
      return nullArgument("info");
    }
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    if (const int rc = checkKey(sKey, sKeySize, "sKey"); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    const Device dev = toKit(*d);
    // Both key buffers and the device info are copied into the operation, because the command runs
    // after this call has returned.
    const DeviceInfo i = toKit(*info);
    Bytes k = bytesArg(key, keySize);
    Bytes s = bytesArg(sKey, sKeySize);
    return launch<Result>(
        op, [tag, dev, i, k, s]() { return DeviceManager::setKey(*tag, dev, i, k, s); },
        resultFinish(fn, user));
  });
}

int TAVRIXDeviceManager_setParameters(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                      const uint8_t* key, size_t keySize, const TAVRIXParameters* p,
                                      TAVRIXResultCompletionFn fn, void* user,
                                      TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    if (p == nullptr) {
      return nullArgument("p");
    }
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    // The parameters are converted and checked before launch, so a rejected struct never reaches
    // the device.
    const Parameters params = checkedParameters(*p);
    auto tag = t->tag;
    const Device dev = toKit(*d);
    Bytes k = bytesArg(key, keySize);
    return launch<Result>(
        op, [tag, dev, k, params]() { return DeviceManager::setParameters(*tag, dev, k, params); },
        resultFinish(fn, user));
  });
}

int TAVRIXDeviceManager_getLog(const TAVRIXNFCTag* t, const TAVRIXDevice* d, const uint8_t* key,
                               size_t keySize, TAVRIXDeviceLogsCompletionFn fn, void* user,
                               TAVRIXOperation** op) {
  return guarded([&] {
    if (const int rc = checkCommon(t, d, fn != nullptr); rc != TAVRIX_OK) {
      return rc;
    }
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    auto tag = t->tag;
    const Device dev = toKit(*d);
    Bytes k = bytesArg(key, keySize);
    using Logs = std::vector<DeviceLog>;
    return launch<Outcome<Logs>>(
        op, [tag, dev, k]() { return DeviceManager::getLog(*tag, dev, k); },
        [fn, user](const TAVRIXError* e, const Outcome<Logs>* o) {
          if (e != nullptr) {
            fn(user, e, TAVRIXResult_ERROR, nullptr, 0);
            return;
          }
          if (!o->value()) {
            fn(user, nullptr, toC(o->result()), nullptr, 0);
            return;
          }
          // Every log is converted before the single host call. The vector lives only for that
          // call, so the host must copy what it keeps.
          std::vector<TAVRIXDeviceLog> logs;
          logs.reserve(o->value()->size());
          for (const DeviceLog& l : *o->value()) {
            logs.push_back(toC(l));
          }
          // A success with no logs still gets a non-null pointer, so the host can tell it apart
          // from an outcome without a value.
          static const TAVRIXDeviceLog kNoLogs[1] = {};
          fn(user, nullptr, toC(o->result()), logs.empty() ? kNoLogs : logs.data(), logs.size());
        });
  });
}

int TAVRIXDeviceManager_enc(const uint8_t* key, size_t keySize, const TAVRIXDeviceInfo* info,
                            uint8_t out[16]) {
  return guarded([&] {
    if (const int rc = checkKey(key, keySize, "key"); rc != TAVRIX_OK) {
      return rc;
    }
    if (info == nullptr) {
      return nullArgument("info");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // This runs synchronously on the calling thread; no operation or completion is involved.
    const Bytes session = DeviceManager::enc(bytesArg(key, keySize), toKit(*info));
    // At most 16 bytes are written. A shorter result leaves the rest of `out` untouched: an 8-byte
    // result fills only out[0..7].
    std::copy_n(session.begin(), std::min<std::size_t>(session.size(), 16), out);
    return TAVRIX_OK;
  });
}

int TAVRIXDeviceManager_toFixed16(const char* input, uint8_t out[16]) {
  return guarded([&] {
    if (input == nullptr) {
      return nullArgument("input");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // Same bound as enc: at most 16 bytes are copied, and a shorter result leaves the tail of
    // `out` as it was.
    const Bytes fixed = DeviceManager::toFixed16(input);
    std::copy_n(fixed.begin(), std::min<std::size_t>(fixed.size(), 16), out);
    return TAVRIX_OK;
  });
}

}  // extern "C"
