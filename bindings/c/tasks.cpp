// Tasks and their callbacks: the kit's six task kinds built from C arguments, and the host's own
// task kind.
#include <vector>

#include "bindings/c/binding_internal.h"

namespace tavrix::binding {
namespace {

using ChargeCallback = ControlTask::ChargeCallback;
using ControlCallback = ControlTask::ControlCallback;

// A task of the host's: its password, user type and onSelectError. Compared by identity.
class HostTask final : public CommonTask {
 public:
  // link_ is the same HostLink that TAVRIXCommonTask_new stores in the task handle, and
  // TAVRIXCommonTask_free turns its callbacks off.
  HostTask(std::string password, std::optional<UserType> userType, TAVRIXSelectErrorFn fn,
           void* user, std::shared_ptr<HostLink> link)
      : password_(std::move(password)),
        userType_(userType),
        fn_(fn),
        user_(user),
        link_(std::move(link)) {}

  const std::string& password() const override { return password_; }
  std::optional<UserType> userType() const override { return userType_; }
  // The host's function runs inside link_->callbacks.call, the same gate that
  // TAVRIXCommonTask_free turns off. A null fn_ is allowed, and then nothing is called.
  void onSelectError() const override {
    link_->callbacks.call([&] {
      if (fn_ != nullptr) {
        fn_(user_);
      }
    });
  }

 private:
  std::string password_;
  std::optional<UserType> userType_;
  TAVRIXSelectErrorFn fn_;
  // Passed back to fn_ unchanged and never read here.
  void* user_;
  std::shared_ptr<HostLink> link_;
};

// Tries each of the kit's six task classes with dynamic_cast, in this order. A task that matches
// none of them, such as HostTask, is reported as TAVRIXTaskKind_HOST.
TAVRIXTaskKind kindOf(const CommonTask& t) {
  if (dynamic_cast<const ControlTask*>(&t)) {
    return TAVRIXTaskKind_CONTROL;
  }
  if (dynamic_cast<const SetKeyTask*>(&t)) {
    return TAVRIXTaskKind_SET_KEY;
  }
  if (dynamic_cast<const SetParametersTask*>(&t)) {
    return TAVRIXTaskKind_SET_PARAMETERS;
  }
  if (dynamic_cast<const GetLogTask*>(&t)) {
    return TAVRIXTaskKind_GET_LOG;
  }
  if (dynamic_cast<const GetVersionTask*>(&t)) {
    return TAVRIXTaskKind_GET_VERSION;
  }
  if (dynamic_cast<const CallFunctionTask*>(&t)) {
    return TAVRIXTaskKind_CALL_FUNCTION;
  }
  return TAVRIXTaskKind_HOST;
}

template <class Task>
int giveTask(Task task, TAVRIXCommonTask** out) {
  // The task is moved into a shared const object. Its kind is computed once here and stored in the
  // handle, and handles from giveTask carry no host link.
  auto shared = std::make_shared<const Task>(std::move(task));
  const TAVRIXTaskKind kind = kindOf(*shared);
  *out = new TAVRIXCommonTask{std::move(shared), kind, nullptr};
  return TAVRIX_OK;
}

// The callback object of a handle, which must be of kind C; none for a NULL handle.
template <class C>
C callbackArg(const TAVRIXTaskCallback* cb, const char* what) {
  // A null handle means no callback, so an empty C{} is returned.
  if (cb == nullptr) {
    return C{};
  }
  // The handle holds a variant of callback kinds. Asking for a different alternative throws
  // std::invalid_argument naming the argument, for example a log callback passed as
  // chargeCallback.
  const C* c = std::get_if<C>(&cb->callback);
  if (c == nullptr) {
    throw std::invalid_argument(std::string(what) + " is a callback of another kind");
  }
  return *c;
}

template <class Task>
const Task* taskAs(const TAVRIXCommonTask* t) {
  // A null handle and a task of another class both give nullptr. wrongKind then tells the two
  // cases apart.
  return t == nullptr ? nullptr : dynamic_cast<const Task*>(t->task.get());
}

int wrongKind(const TAVRIXCommonTask* t) {
  return t == nullptr ? nullArgument("task")
                      : fail(TAVRIX_ERROR_WRONG_KIND, "The task is of another kind");
}

template <class C>
int giveCallback(const C& c, TAVRIXTaskCallback** out) {
  // An empty callback object gives *out = NULL together with TAVRIX_OK, so the host sees no
  // callback rather than an error. A present callback is wrapped in a new handle without a host
  // link.
  if (out == nullptr) {
    return nullArgument("out");
  }
  *out = c ? new TAVRIXTaskCallback{c, nullptr} : nullptr;
  return TAVRIX_OK;
}

Words wordsArg(const std::uint32_t* data, std::size_t count) {
  // With count 0, data is never read and may be null. Otherwise count words are copied from data.
  return count == 0 ? Words{} : Words(data, data + count);
}

// The callbacks' C views of the kit's values, valid during the call.
template <class V>
auto cValue(const std::optional<V>& v) -> std::optional<decltype(toC(*v))> {
  // An absent value gives std::nullopt. A present value is converted with toC and held by value,
  // so any pointer into it lasts only as long as the returned optional.
  if (!v) {
    return std::nullopt;
  }
  return toC(*v);
}

}  // namespace

}  // namespace tavrix::binding

using namespace tavrix;
using namespace tavrix::binding;

namespace {

// fnGiven is the address of the host's function pointer, or null when that pointer is null, so one
// check serves all five function types. A fresh HostLink is made for each handle and is shared by
// the handle and by the callback that make builds.
template <class Make>
int newCallback(const void* fnGiven, TAVRIXTaskCallback** out, Make make) {
  return guarded([&] {
    if (fnGiven == nullptr) {
      return nullArgument("fn");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    auto link = HostLink::make();
    *out = new TAVRIXTaskCallback{make(link), link};
    return TAVRIX_OK;
  });
}

}  // namespace

extern "C" {

int TAVRIXTaskCallback_newCharge(TAVRIXChargeCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        ControlTask::ChargeCallback([fn, user, link](Result r, std::optional<ChargeLevel> level) {
          const auto c = cValue(level);
          link->callbacks.call([&] { fn(user, toC(r), c ? &*c : nullptr); });
        }));
  });
}

int TAVRIXTaskCallback_newControl(TAVRIXControlCallbackFn fn, void* user,
                                  TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        ControlTask::ControlCallback([fn, user, link](Result r, std::optional<ControlProgress> p) {
          const auto c = cValue(p);
          link->callbacks.call([&] { fn(user, toC(r), c ? &*c : nullptr); });
        }));
  });
}

int TAVRIXTaskCallback_newResult(TAVRIXResultCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        ResultCallback([fn, user, link](Result r) { link->callbacks.call([&] { fn(user, toC(r)); }); }));
  });
}

int TAVRIXTaskCallback_newLog(TAVRIXLogCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        LogCallback([fn, user, link](Result r, std::optional<std::vector<DeviceLog>> logs) {
          // Every DeviceLog is converted into c before the host is called, so the array stays
          // fixed during fn.
          std::vector<TAVRIXDeviceLog> c;
          if (logs) {
            for (const DeviceLog& l : *logs) {
              c.push_back(toC(l));
            }
          }
          // No logs give NULL and 0. An empty list gives the non-null kNoLogs with 0, so the host
          // can tell no result from an empty result. Otherwise the host gets c.data() and its
          // size.
          static const TAVRIXDeviceLog kNoLogs[1] = {};
          const TAVRIXDeviceLog* p = !logs ? nullptr : c.empty() ? kNoLogs : c.data();
          link->callbacks.call([&] { fn(user, toC(r), p, c.size()); });
        }));
  });
}

int TAVRIXTaskCallback_newWords(TAVRIXWordsCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        WordsCallback([fn, user, link](Result r, std::optional<Words> words) {
          static const std::uint32_t kNoWords[1] = {0};
          // Same scheme as logs: absent words give NULL and 0, an empty list gives kNoWords with
          // count 0, and otherwise the host gets the words' own storage.
          const std::uint32_t* p = !words ? nullptr : words->empty() ? kNoWords : words->data();
          link->callbacks.call([&] { fn(user, toC(r), p, words ? words->size() : 0); });
        }));
  });
}

void TAVRIXTaskCallback_free(TAVRIXTaskCallback* callback) {
  if (callback == nullptr) {
    return;
  }
  // The HostLink is shared by every copy of the callback, including copies held inside tasks.
  // turnOff therefore reaches all of them, not only this handle.
  if (callback->link) {
    callback->link->callbacks.turnOff();
  }
  delete callback;
}

bool TAVRIXTaskCallback_isSame(const TAVRIXTaskCallback* a, const TAVRIXTaskCallback* b) {
  // Two nulls are the same, and one null never matches. Otherwise the callback objects themselves
  // are compared with ==.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return a->callback == b->callback;
}

// ---- Common task ------------------------------------------------------------------------------

int TAVRIXCommonTask_new(const char* password, TAVRIXUserType userType,
                         TAVRIXSelectErrorFn onSelectError, void* user, TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // userType is checked before anything is allocated. The same HostLink then goes into both the
    // HostTask and the handle, which lets TAVRIXCommonTask_free switch off onSelectError.
    const auto ut = checkedOptionalUserType(userType, "userType");
    auto link = HostLink::make();
    *out = new TAVRIXCommonTask{
        std::make_shared<const HostTask>(password, ut, onSelectError, user, link),
        TAVRIXTaskKind_HOST, link};
    return TAVRIX_OK;
  });
}

void TAVRIXCommonTask_free(TAVRIXCommonTask* task) {
  if (task == nullptr) {
    return;
  }
  if (task->link) {
    task->link->callbacks.turnOff();
  }
  delete task;
}

TAVRIXTaskKind TAVRIXCommonTask_kind(const TAVRIXCommonTask* task) {
  // A null handle reports TAVRIXTaskKind_HOST, the same as a host task.
  return task == nullptr ? TAVRIXTaskKind_HOST : task->kind;
}

const char* TAVRIXCommonTask_password(const TAVRIXCommonTask* task) {
  // The pointer refers into the task's own string. It lives as long as the task object that the
  // handle holds.
  return task == nullptr ? nullptr : task->task->password().c_str();
}

TAVRIXUserType TAVRIXCommonTask_userType(const TAVRIXCommonTask* task) {
  if (task == nullptr) {
    return TAVRIXUserType_NONE;
  }
  const auto ut = task->task->userType();
  // An absent user type maps to TAVRIXUserType_NONE. A present one is cast directly, so the C
  // constants and the enum must share their values.
  return ut ? static_cast<TAVRIXUserType>(*ut) : TAVRIXUserType_NONE;
}

int TAVRIXCommonTask_onSelectError(const TAVRIXCommonTask* task) {
  return guarded([&] {
    if (task == nullptr) {
      return nullArgument("task");
    }
    task->task->onSelectError();
    return TAVRIX_OK;
  });
}

bool TAVRIXCommonTask_isEqual(const TAVRIXCommonTask* a, const TAVRIXCommonTask* b) {
  // Null handles equal only each other. Otherwise the tasks' own operator== decides, not the
  // handles' addresses.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return *a->task == *b->task;
}

int32_t TAVRIXCommonTask_hash(const TAVRIXCommonTask* task) {
  // A null handle hashes to 0.
  return task == nullptr ? 0 : task->task->hashCode();
}

size_t TAVRIXCommonTask_description(const TAVRIXCommonTask* task, char* buf, size_t size) {
  // A null handle is described as "null". If toString throws, an empty text is written instead,
  // because this function returns only a length.
  try {
    return writeText(task == nullptr ? std::string("null") : task->task->toString(), buf, size);
  } catch (...) {
    return writeText("", buf, size);
  }
}

int TAVRIXCommonTask_callback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out) {
  return guarded([&] {
    // A ControlTask has two callbacks, read through the ControlTask accessors below. Like a host
    // task, it falls through to wrongKind here.
    if (const auto* t = taskAs<SetKeyTask>(task)) {
      return giveCallback(t->callback(), out);
    }
    if (const auto* t = taskAs<SetParametersTask>(task)) {
      return giveCallback(t->callback(), out);
    }
    if (const auto* t = taskAs<GetLogTask>(task)) {
      return giveCallback(t->callback(), out);
    }
    if (const auto* t = taskAs<GetVersionTask>(task)) {
      return giveCallback(t->callback(), out);
    }
    if (const auto* t = taskAs<CallFunctionTask>(task)) {
      return giveCallback(t->callback(), out);
    }
    return wrongKind(task);
  });
}

// ---- ControlTask ------------------------------------------------------------------------------

int TAVRIXControlTask_new(const char* password, TAVRIXUserType userType, TAVRIXCtrl ctrl,
                          bool ignoreProgress, const TAVRIXTaskCallback* chargeCallback,
                          const TAVRIXTaskCallback* controlCallback, TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // All arguments are checked and the callbacks unpacked before the task exists. A bad ctrl or a
    // callback of the wrong kind therefore throws, and no handle is made.
    return giveTask(
        ControlTask(password, checkedOptionalUserType(userType, "userType"),
                    checkedCtrl(ctrl, "ctrl"), ignoreProgress,
                    callbackArg<ControlTask::ChargeCallback>(chargeCallback, "chargeCallback"),
                    callbackArg<ControlTask::ControlCallback>(controlCallback, "controlCallback")),
        out);
  });
}

int TAVRIXControlTask_copy(const TAVRIXCommonTask* task, const char* password,
                           TAVRIXUserType userType, TAVRIXCtrl ctrl, bool ignoreProgress,
                           const TAVRIXTaskCallback* chargeCallback,
                           const TAVRIXTaskCallback* controlCallback, TAVRIXCommonTask** out) {
  // The source task is used only to check its kind. The copy is a new task built entirely from the
  // other arguments.
  if (taskAs<ControlTask>(task) == nullptr) {
    // The wrong-kind result goes through guarded so that it is reported like the other errors.
    return guarded([&] { return wrongKind(task); });
  }
  return TAVRIXControlTask_new(password, userType, ctrl, ignoreProgress, chargeCallback,
                               controlCallback, out);
}

int TAVRIXControlTask_ctrl(const TAVRIXCommonTask* task, TAVRIXCtrl* out) {
  return guarded([&] {
    const auto* t = taskAs<ControlTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = static_cast<TAVRIXCtrl>(t->ctrl());
    return TAVRIX_OK;
  });
}

int TAVRIXControlTask_ignoreProgress(const TAVRIXCommonTask* task, bool* out) {
  return guarded([&] {
    const auto* t = taskAs<ControlTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = t->ignoreProgress();
    return TAVRIX_OK;
  });
}

int TAVRIXControlTask_chargeCallback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out) {
  return guarded([&] {
    const auto* t = taskAs<ControlTask>(task);
    return t == nullptr ? wrongKind(task) : giveCallback(t->chargeCallback(), out);
  });
}

int TAVRIXControlTask_controlCallback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out) {
  return guarded([&] {
    const auto* t = taskAs<ControlTask>(task);
    return t == nullptr ? wrongKind(task) : giveCallback(t->controlCallback(), out);
  });
}

// ---- SetKeyTask -------------------------------------------------------------------------------

int TAVRIXSetKeyTask_new(const char* password, TAVRIXUserType userType, const char* sKey,
                         const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    if (sKey == nullptr) {
      return nullArgument("sKey");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // The same null and kind checks as the other constructors, plus sKey, which must not be null.
    return giveTask(SetKeyTask(password, checkedOptionalUserType(userType, "userType"), sKey,
                               callbackArg<ResultCallback>(callback, "callback")),
                    out);
  });
}

int TAVRIXSetKeyTask_copy(const TAVRIXCommonTask* task, const char* password,
                          TAVRIXUserType userType, const char* sKey,
                          const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  if (taskAs<SetKeyTask>(task) == nullptr) {
    return guarded([&] { return wrongKind(task); });
  }
  return TAVRIXSetKeyTask_new(password, userType, sKey, callback, out);
}

int TAVRIXSetKeyTask_sKey(const TAVRIXCommonTask* task, const char** out) {
  return guarded([&] {
    const auto* t = taskAs<SetKeyTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = t->sKey().c_str();
    return TAVRIX_OK;
  });
}

// ---- SetParametersTask ------------------------------------------------------------------------

int TAVRIXSetParametersTask_new(const char* password, TAVRIXUserType userType,
                                const TAVRIXParameters* parameters,
                                const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    if (parameters == nullptr) {
      return nullArgument("parameters");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    return giveTask(SetParametersTask(password, checkedOptionalUserType(userType, "userType"),
                                      checkedParameters(*parameters),
                                      callbackArg<ResultCallback>(callback, "callback")),
                    out);
  });
}

int TAVRIXSetParametersTask_copy(const TAVRIXCommonTask* task, const char* password,
                                 TAVRIXUserType userType, const TAVRIXParameters* parameters,
                                 const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  if (taskAs<SetParametersTask>(task) == nullptr) {
    return guarded([&] { return wrongKind(task); });
  }
  return TAVRIXSetParametersTask_new(password, userType, parameters, callback, out);
}

int TAVRIXSetParametersTask_parameters(const TAVRIXCommonTask* task, TAVRIXParameters* out) {
  return guarded([&] {
    const auto* t = taskAs<SetParametersTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = toC(t->parameters());
    return TAVRIX_OK;
  });
}

// ---- GetLogTask, GetVersionTask ---------------------------------------------------------------

int TAVRIXGetLogTask_new(const char* password, TAVRIXUserType userType,
                         const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    // A callback handle must hold a log callback, and a GetVersionTask's callback handle must hold
    // a words callback.
    return giveTask(GetLogTask(password, checkedOptionalUserType(userType, "userType"),
                               callbackArg<LogCallback>(callback, "callback")),
                    out);
  });
}

int TAVRIXGetLogTask_copy(const TAVRIXCommonTask* task, const char* password,
                          TAVRIXUserType userType, const TAVRIXTaskCallback* callback,
                          TAVRIXCommonTask** out) {
  if (taskAs<GetLogTask>(task) == nullptr) {
    return guarded([&] { return wrongKind(task); });
  }
  return TAVRIXGetLogTask_new(password, userType, callback, out);
}

int TAVRIXGetVersionTask_new(const char* password, TAVRIXUserType userType,
                             const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    return giveTask(GetVersionTask(password, checkedOptionalUserType(userType, "userType"),
                                   callbackArg<WordsCallback>(callback, "callback")),
                    out);
  });
}

int TAVRIXGetVersionTask_copy(const TAVRIXCommonTask* task, const char* password,
                              TAVRIXUserType userType, const TAVRIXTaskCallback* callback,
                              TAVRIXCommonTask** out) {
  if (taskAs<GetVersionTask>(task) == nullptr) {
    return guarded([&] { return wrongKind(task); });
  }
  return TAVRIXGetVersionTask_new(password, userType, callback, out);
}

// ---- CallFunctionTask -------------------------------------------------------------------------

int TAVRIXCallFunctionTask_new(const char* password, TAVRIXUserType userType, const uint32_t* data,
                               size_t count, uint8_t index, const TAVRIXTaskCallback* callback,
                               TAVRIXCommonTask** out) {
  return guarded([&] {
    if (password == nullptr) {
      return nullArgument("password");
    }
    // A null data is accepted only together with count 0.
    if (data == nullptr && count != 0) {
      return nullArgument("data");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    return giveTask(CallFunctionTask(password, checkedOptionalUserType(userType, "userType"),
                                     wordsArg(data, count), index,
                                     callbackArg<WordsCallback>(callback, "callback")),
                    out);
  });
}

int TAVRIXCallFunctionTask_copy(const TAVRIXCommonTask* task, const char* password,
                                TAVRIXUserType userType, const uint32_t* data, size_t count,
                                uint8_t index, const TAVRIXTaskCallback* callback,
                                TAVRIXCommonTask** out) {
  if (taskAs<CallFunctionTask>(task) == nullptr) {
    return guarded([&] { return wrongKind(task); });
  }
  return TAVRIXCallFunctionTask_new(password, userType, data, count, index, callback, out);
}

int TAVRIXCallFunctionTask_data(const TAVRIXCommonTask* task, const uint32_t** words,
                                size_t* count) {
  return guarded([&] {
    const auto* t = taskAs<CallFunctionTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    if (words == nullptr || count == nullptr) {
      return nullArgument(words == nullptr ? "words" : "count");
    }
    *words = t->data().data();
    *count = t->data().size();
    return TAVRIX_OK;
  });
}

int TAVRIXCallFunctionTask_index(const TAVRIXCommonTask* task, uint8_t* out) {
  return guarded([&] {
    const auto* t = taskAs<CallFunctionTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = t->index();
    return TAVRIX_OK;
  });
}

}  // extern "C"
