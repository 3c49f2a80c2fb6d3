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
  HostTag(TAVRIXTransceiveFn fn, void* user, std::shared_ptr<HostLink> link)
      : fn_(fn), user_(user), link_(std::move(link)) {}

  asio::awaitable<Bytes> transceive(Bytes data) override {
    const Answer a = co_await awaitHost(AnswerKind::BYTES, link_.get(), [&](TAVRIXCompletion c) {
      askHost(link_, "The tag was freed",
              [fn = fn_, user = user_, data, c] { fn(user, data.data(), data.size(), c); });
    });
    if (a.error) {
      // The tag link treats a throwing exchange like an empty answer: a failed exchange.
      throw std::runtime_error(*a.error);
    }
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
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await work());
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<End> end = op->finish(failure);
  complete([end = std::move(end), value = std::move(value), finish = std::move(finish)] {
    if (end) {
      const TAVRIXError e = end->view();
      finish(&e, nullptr);
    } else {
      finish(nullptr, &*value);
    }
  });
}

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

// ---- How each kind of completion hands an outcome to the host ---------------------------------
// One row per completion type: the kit's outcome (Kit) and the call that shows it to the host.

template <class V>
auto cView(const V& v) {
  return toC(v);
}
template <>
auto cView(const std::uint32_t& v) {
  return v;
}

// The pair (result, value or NULL) of an Outcome<V>.
template <class V>
struct PairCompletion {
  using Kit = Outcome<V>;
  template <class Fn>
  static void call(Fn fn, void* user, const TAVRIXError* e, const Kit* o) {
    if (e != nullptr) {
      fn(user, e, TAVRIXResult_ERROR, nullptr);
    } else if (!o->value()) {
      fn(user, nullptr, toC(o->result()), nullptr);
    } else {
      const auto c = cView(*o->value());
      fn(user, nullptr, toC(o->result()), &c);
    }
  }
};

// The pair (result, array or NULL) of an Outcome of a list; an empty list is a non-NULL array.
template <class V, class C, class Convert>
struct ListCompletion {
  using Kit = Outcome<std::vector<V>>;
  template <class Fn>
  static void call(Fn fn, void* user, const TAVRIXError* e, const Kit* o) {
    if (e != nullptr) {
      fn(user, e, TAVRIXResult_ERROR, nullptr, 0);
    } else if (!o->value()) {
      fn(user, nullptr, toC(o->result()), nullptr, 0);
    } else {
      static const C kNone[1] = {};
      const auto list = Convert{}(*o->value());
      fn(user, nullptr, toC(o->result()), list.empty() ? kNone : list.data(), list.size());
    }
  }
};
struct SameWords {
  const Words& operator()(const Words& w) const { return w; }
};
struct CLogs {
  std::vector<TAVRIXDeviceLog> operator()(const std::vector<DeviceLog>& logs) const {
    std::vector<TAVRIXDeviceLog> out;
    out.reserve(logs.size());
    for (const DeviceLog& l : logs) {
      out.push_back(toC(l));
    }
    return out;
  }
};

struct ResultCompletion {
  using Kit = Result;
  static void call(TAVRIXResultCompletionFn fn, void* user, const TAVRIXError* e, const Kit* r) {
    fn(user, e, e != nullptr ? TAVRIXResult_ERROR : toC(*r));
  }
};

template <class Fn>
struct Completion;
template <>
struct Completion<TAVRIXResultCompletionFn> : ResultCompletion {};
template <>
struct Completion<TAVRIXDeviceCompletionFn> : PairCompletion<Device> {};
template <>
struct Completion<TAVRIXUIntCompletionFn> : PairCompletion<std::uint32_t> {};
template <>
struct Completion<TAVRIXDeviceInfoCompletionFn> : PairCompletion<DeviceInfo> {};
template <>
struct Completion<TAVRIXChargeLevelCompletionFn> : PairCompletion<ChargeLevel> {};
template <>
struct Completion<TAVRIXControlProgressCompletionFn> : PairCompletion<ControlProgress> {};
template <>
struct Completion<TAVRIXWordsCompletionFn>
    : ListCompletion<std::uint32_t, std::uint32_t, SameWords> {};
template <>
struct Completion<TAVRIXDeviceLogsCompletionFn>
    : ListCompletion<DeviceLog, TAVRIXDeviceLog, CLogs> {};

// Runs `work(tag)` as one operation that completes through `fn`.
template <class Fn, class Work>
int start(const std::shared_ptr<NFCTag>& tag, Fn fn, void* user, TAVRIXOperation** op, Work work) {
  using Kit = typename Completion<Fn>::Kit;
  return launch<Kit>(
      op, [tag, work] { return work(*tag); },
      [fn, user](const TAVRIXError* e, const Kit* v) { Completion<Fn>::call(fn, user, e, v); });
}

// One lock command: the checks every command shares (t, d, fn), then `prepare` (the command's
// own checks and arguments, in the order they are reported), giving the work on a tag and a
// device; the work runs as one operation.
template <class Fn, class Prepare>
int command(const TAVRIXNFCTag* t, const TAVRIXDevice* d, Fn fn, void* user, TAVRIXOperation** op,
            Prepare prepare) {
  return guarded([&] {
    required(t, "t");
    required(d, "d");
    required(fn, "fn");
    auto work = prepare();
    return start(t->tag, fn, user, op,
                 [dev = toKit(*d), work](NFCTag& tag) { return work(tag, dev); });
  });
}

}  // namespace
}  // namespace tavrix::binding

using namespace tavrix;
using namespace tavrix::binding;

extern "C" {

int TAVRIXNFCTag_new(TAVRIXTransceiveFn transceive, void* user, TAVRIXNFCTag** out) {
  return guarded([&] {
    if (transceive == nullptr) {
      return nullArgument("transceive");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    auto link = HostLink::make();
    *out = new TAVRIXNFCTag{std::make_shared<HostTag>(transceive, user, link), link};
    return TAVRIX_OK;
  });
}

void TAVRIXNFCTag_free(TAVRIXNFCTag* tag) {
  if (tag == nullptr) {
    return;
  }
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
    auto t = tag->tag;
    Bytes command = bytesArg(data, size);
    return launch<Bytes>(
        op, [t, command]() { return t->transceive(command); },
        [fn, user](const TAVRIXError* e, const Bytes* answer) {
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
    required(t, "t");
    required(fn, "fn");
    return start(t->tag, fn, user, op, [](NFCTag& tag) { return DeviceManager::init(tag); });
  });
}

// ---- The lock commands: one row each -----------------------------------------------------------

int TAVRIXDeviceManager_getRssi(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                TAVRIXUIntCompletionFn fn, void* user, TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [] {
    return [](NFCTag& tag, const Device& dev) { return DeviceManager::getRssi(tag, dev); };
  });
}

int TAVRIXDeviceManager_getInfo(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                TAVRIXDeviceInfoCompletionFn fn, void* user, TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [] {
    return [](NFCTag& tag, const Device& dev) { return DeviceManager::getInfo(tag, dev); };
  });
}

int TAVRIXDeviceManager_select(const TAVRIXNFCTag* t, const TAVRIXDevice* d, TAVRIXUserType type,
                               TAVRIXResultCompletionFn fn, void* user, TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    return [ut = checkedUserType(type, "type")](NFCTag& tag, const Device& dev) {
      return DeviceManager::select(tag, dev, ut);
    };
  });
}

int TAVRIXDeviceManager_getVersion(const TAVRIXNFCTag* t, const TAVRIXDevice* d, const uint8_t* key,
                                   size_t keySize, TAVRIXWordsCompletionFn fn, void* user,
                                   TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    return [k = keyArg(key, keySize, "key")](NFCTag& tag, const Device& dev) {
      return DeviceManager::getVersion(tag, dev, k);
    };
  });
}

int TAVRIXDeviceManager_getChargeLevel(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                       const uint8_t* key, size_t keySize,
                                       TAVRIXChargeLevelCompletionFn fn, void* user,
                                       TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    return [k = keyArg(key, keySize, "key")](NFCTag& tag, const Device& dev) {
      return DeviceManager::getChargeLevel(tag, dev, k);
    };
  });
}

int TAVRIXDeviceManager_control(const TAVRIXNFCTag* t, const TAVRIXDevice* d, const uint8_t* key,
                                size_t keySize, TAVRIXCtrl ctrl, TAVRIXResultCompletionFn fn,
                                void* user, TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    Bytes k = keyArg(key, keySize, "key");
    return [k, c = checkedCtrl(ctrl, "ctrl")](NFCTag& tag, const Device& dev) {
      return DeviceManager::control(tag, dev, k, c);
    };
  });
}

int TAVRIXDeviceManager_getControlProgress(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                           const uint8_t* key, size_t keySize,
                                           TAVRIXControlProgressCompletionFn fn, void* user,
                                           TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    return [k = keyArg(key, keySize, "key")](NFCTag& tag, const Device& dev) {
      return DeviceManager::getControlProgress(tag, dev, k);
    };
  });
}

int TAVRIXDeviceManager_setKey(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                               const TAVRIXDeviceInfo* info, const uint8_t* key, size_t keySize,
                               const uint8_t* sKey, size_t sKeySize, TAVRIXResultCompletionFn fn,
                               void* user, TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    const DeviceInfo i = toKit(*required(info, "info"));
    Bytes k = keyArg(key, keySize, "key");
    return [i, k, s = keyArg(sKey, sKeySize, "sKey")](NFCTag& tag, const Device& dev) {
      return DeviceManager::setKey(tag, dev, i, k, s);
    };
  });
}

int TAVRIXDeviceManager_setParameters(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                      const uint8_t* key, size_t keySize, const TAVRIXParameters* p,
                                      TAVRIXResultCompletionFn fn, void* user,
                                      TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    required(p, "p");
    Bytes k = keyArg(key, keySize, "key");
    return [k, params = checkedParameters(*p)](NFCTag& tag, const Device& dev) {
      return DeviceManager::setParameters(tag, dev, k, params);
    };
  });
}

int TAVRIXDeviceManager_getLog(const TAVRIXNFCTag* t, const TAVRIXDevice* d, const uint8_t* key,
                               size_t keySize, TAVRIXDeviceLogsCompletionFn fn, void* user,
                               TAVRIXOperation** op) {
  return command(t, d, fn, user, op, [&] {
    return [k = keyArg(key, keySize, "key")](NFCTag& tag, const Device& dev) {
      return DeviceManager::getLog(tag, dev, k);
    };
  });
}

int TAVRIXDeviceManager_enc(const uint8_t* key, size_t keySize, const TAVRIXDeviceInfo* info,
                            uint8_t out[16]) {
  return guarded([&] {
    Bytes k = keyArg(key, keySize, "key");
    const DeviceInfo i = toKit(*required(info, "info"));
    required(out, "out");
    const Bytes session = DeviceManager::enc(k, i);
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
    const Bytes fixed = DeviceManager::toFixed16(input);
    std::copy_n(fixed.begin(), std::min<std::size_t>(fixed.size(), 16), out);
    return TAVRIX_OK;
  });
}

}  // extern "C"
