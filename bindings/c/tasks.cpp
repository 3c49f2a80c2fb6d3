// Tasks and their callbacks: the kit's six task kinds built from C arguments, and the host's own
// task kind.
#include <tuple>
#include <vector>

#include "bindings/c/binding_internal.h"

namespace tavrix::binding {
namespace {

using ChargeCallback = ControlTask::ChargeCallback;
using ControlCallback = ControlTask::ControlCallback;

// A task of the host's: its password, user type and onSelectError. Compared by identity.
class HostTask final : public CommonTask {
 public:
  HostTask(std::string password, std::optional<UserType> userType, TAVRIXSelectErrorFn fn,
           void* user, std::shared_ptr<HostLink> link)
      : password_(std::move(password)),
        userType_(userType),
        fn_(fn),
        user_(user),
        link_(std::move(link)) {}

  const std::string& password() const override { return password_; }
  std::optional<UserType> userType() const override { return userType_; }
  void onSelectError() const override {
    if (fn_ != nullptr) {
      callTaskHost(link_, [fn = fn_, user = user_] { fn(user); });
    }
  }

 private:
  std::string password_;
  std::optional<UserType> userType_;
  TAVRIXSelectErrorFn fn_;
  void* user_;
  std::shared_ptr<HostLink> link_;
};

// ---- The kit's task kinds: one row each ---------------------------------------------------------

template <class Task, TAVRIXTaskKind K>
struct KindRow {
  using type = Task;
  static constexpr TAVRIXTaskKind kind = K;
};
using TaskKinds = std::tuple<KindRow<ControlTask, TAVRIXTaskKind_CONTROL>,
                             KindRow<SetKeyTask, TAVRIXTaskKind_SET_KEY>,
                             KindRow<SetParametersTask, TAVRIXTaskKind_SET_PARAMETERS>,
                             KindRow<GetLogTask, TAVRIXTaskKind_GET_LOG>,
                             KindRow<GetVersionTask, TAVRIXTaskKind_GET_VERSION>,
                             KindRow<CallFunctionTask, TAVRIXTaskKind_CALL_FUNCTION>>;

// Calls `f(task as its kind, row)` for the row `t` belongs to; whether there was one.
template <class F>
bool withKind(const CommonTask& t, F&& f) {
  return std::apply(
      [&](auto... row) {
        return ((dynamic_cast<const typename decltype(row)::type*>(&t) != nullptr &&
                 (f(dynamic_cast<const typename decltype(row)::type&>(t), row), true)) ||
                ...);
      },
      TaskKinds{});
}

TAVRIXTaskKind kindOf(const CommonTask& t) {
  TAVRIXTaskKind kind = TAVRIXTaskKind_HOST;
  withKind(t, [&](const auto&, auto row) { kind = decltype(row)::kind; });
  return kind;
}

template <class Task>
int giveTask(Task task, TAVRIXCommonTask** out) {
  auto shared = std::make_shared<const Task>(std::move(task));
  const TAVRIXTaskKind kind = kindOf(*shared);
  *out = new TAVRIXCommonTask{std::move(shared), kind, nullptr};
  return TAVRIX_OK;
}

// The callback object of a handle, which must be of kind C; none for a NULL handle.
template <class C>
C callbackArg(const TAVRIXTaskCallback* cb, const char* what) {
  if (cb == nullptr) {
    return C{};
  }
  const C* c = std::get_if<C>(&cb->callback);
  if (c == nullptr) {
    throw std::invalid_argument(std::string(what) + " is a callback of another kind");
  }
  return *c;
}

template <class Task>
const Task* taskAs(const TAVRIXCommonTask* t) {
  return t == nullptr ? nullptr : dynamic_cast<const Task*>(t->task.get());
}

int wrongKind(const TAVRIXCommonTask* t) {
  return t == nullptr ? nullArgument("task")
                      : fail(TAVRIX_ERROR_WRONG_KIND, "The task is of another kind");
}

template <class C>
int giveCallback(const C& c, TAVRIXTaskCallback** out) {
  if (out == nullptr) {
    return nullArgument("out");
  }
  *out = c ? new TAVRIXTaskCallback{c, nullptr} : nullptr;
  return TAVRIX_OK;
}

// A new task: password first, then the kind's own `checks`, then out; `build` makes the task.
template <class Checks, class Build>
int newTask(const char* password, TAVRIXCommonTask** out, Checks checks, Build build) {
  return guarded([&] {
    required(password, "password");
    checks();
    required(out, "out");
    return giveTask(build(), out);
  });
}

// A copy of a task of kind Task (the kit's copy is a new task from the same arguments).
template <class Task, class New>
int copyOf(const TAVRIXCommonTask* task, New makeNew) {
  if (taskAs<Task>(task) == nullptr) {
    return guarded([&] { return wrongKind(task); });
  }
  return makeNew();
}

// The getter of one field of tasks of kind Task.
template <class Task, class Out, class Get>
int field(const TAVRIXCommonTask* task, Out* out, Get get) {
  return guarded([&] {
    const auto* t = taskAs<Task>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    *required(out, "out") = get(*t);
    return TAVRIX_OK;
  });
}

// The getter of one callback field of tasks of kind Task.
template <class Task, class Get>
int callbackField(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out, Get get) {
  return guarded([&] {
    const auto* t = taskAs<Task>(task);
    return t == nullptr ? wrongKind(task) : giveCallback(get(*t), out);
  });
}

constexpr auto noChecks = [] {};

Words wordsArg(const std::uint32_t* data, std::size_t count) {
  return count == 0 ? Words{} : Words(data, data + count);
}

// The callbacks' C views of the kit's values, valid during the call.
template <class V>
auto cValue(const std::optional<V>& v) -> std::optional<decltype(toC(*v))> {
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
          callTaskHost(link,
                       [fn, user, r, c = cValue(level)] { fn(user, toC(r), c ? &*c : nullptr); });
        }));
  });
}

int TAVRIXTaskCallback_newControl(TAVRIXControlCallbackFn fn, void* user,
                                  TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        ControlTask::ControlCallback([fn, user, link](Result r, std::optional<ControlProgress> p) {
          callTaskHost(link, [fn, user, r, c = cValue(p)] { fn(user, toC(r), c ? &*c : nullptr); });
        }));
  });
}

int TAVRIXTaskCallback_newResult(TAVRIXResultCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(ResultCallback(
        [fn, user, link](Result r) { callTaskHost(link, [fn, user, r] { fn(user, toC(r)); }); }));
  });
}

int TAVRIXTaskCallback_newLog(TAVRIXLogCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        LogCallback([fn, user, link](Result r, std::optional<std::vector<DeviceLog>> logs) {
          callTaskHost(link, [fn, user, r, logs = std::move(logs)] {
            std::vector<TAVRIXDeviceLog> c;
            if (logs) {
              for (const DeviceLog& l : *logs) {
                c.push_back(toC(l));
              }
            }
            static const TAVRIXDeviceLog kNoLogs[1] = {};
            const TAVRIXDeviceLog* p = !logs ? nullptr : c.empty() ? kNoLogs : c.data();
            fn(user, toC(r), p, c.size());
          });
        }));
  });
}

int TAVRIXTaskCallback_newWords(TAVRIXWordsCallbackFn fn, void* user, TAVRIXTaskCallback** out) {
  return newCallback(fn ? &fn : nullptr, out, [&](const std::shared_ptr<HostLink>& link) {
    return TAVRIXTaskCallback::Callback(
        WordsCallback([fn, user, link](Result r, std::optional<Words> words) {
          callTaskHost(link, [fn, user, r, words = std::move(words)] {
            static const std::uint32_t kNoWords[1] = {0};
            const std::uint32_t* p = !words ? nullptr : words->empty() ? kNoWords : words->data();
            fn(user, toC(r), p, words ? words->size() : 0);
          });
        }));
  });
}

void TAVRIXTaskCallback_free(TAVRIXTaskCallback* callback) {
  if (callback == nullptr) {
    return;
  }
  if (callback->link) {
    callback->link->callbacks.turnOff();
  }
  delete callback;
}

bool TAVRIXTaskCallback_isSame(const TAVRIXTaskCallback* a, const TAVRIXTaskCallback* b) {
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
  return task == nullptr ? TAVRIXTaskKind_HOST : task->kind;
}

const char* TAVRIXCommonTask_password(const TAVRIXCommonTask* task) {
  return task == nullptr ? nullptr : task->task->password().c_str();
}

TAVRIXUserType TAVRIXCommonTask_userType(const TAVRIXCommonTask* task) {
  if (task == nullptr) {
    return TAVRIXUserType_NONE;
  }
  const auto ut = task->task->userType();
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
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return *a->task == *b->task;
}

int32_t TAVRIXCommonTask_hash(const TAVRIXCommonTask* task) {
  return task == nullptr ? 0 : task->task->hashCode();
}

size_t TAVRIXCommonTask_description(const TAVRIXCommonTask* task, char* buf, size_t size) {
  try {
    return writeText(task == nullptr ? std::string("null") : task->task->toString(), buf, size);
  } catch (...) {
    return writeText("", buf, size);
  }
}

int TAVRIXCommonTask_callback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out) {
  return guarded([&] {
    // Every kind with a single callback field.
    int rc = TAVRIX_ERROR_WRONG_KIND;
    if (task != nullptr) {
      withKind(*task->task, [&](const auto& t, auto) {
        if constexpr (requires { t.callback(); }) {
          rc = giveCallback(t.callback(), out);
        }
      });
    }
    return rc == TAVRIX_ERROR_WRONG_KIND ? wrongKind(task) : rc;
  });
}

// ---- ControlTask ------------------------------------------------------------------------------

int TAVRIXControlTask_new(const char* password, TAVRIXUserType userType, TAVRIXCtrl ctrl,
                          bool ignoreProgress, const TAVRIXTaskCallback* chargeCallback,
                          const TAVRIXTaskCallback* controlCallback, TAVRIXCommonTask** out) {
  return newTask(password, out, noChecks, [&] {
    return ControlTask(
        password, checkedOptionalUserType(userType, "userType"), checkedCtrl(ctrl, "ctrl"),
        ignoreProgress, callbackArg<ControlTask::ChargeCallback>(chargeCallback, "chargeCallback"),
        callbackArg<ControlTask::ControlCallback>(controlCallback, "controlCallback"));
  });
}

int TAVRIXControlTask_copy(const TAVRIXCommonTask* task, const char* password,
                           TAVRIXUserType userType, TAVRIXCtrl ctrl, bool ignoreProgress,
                           const TAVRIXTaskCallback* chargeCallback,
                           const TAVRIXTaskCallback* controlCallback, TAVRIXCommonTask** out) {
  return copyOf<ControlTask>(task, [&] {
    return TAVRIXControlTask_new(password, userType, ctrl, ignoreProgress, chargeCallback,
                                 controlCallback, out);
  });
}

int TAVRIXControlTask_ctrl(const TAVRIXCommonTask* task, TAVRIXCtrl* out) {
  return field<ControlTask>(task, out,
                            [](const ControlTask& t) { return static_cast<TAVRIXCtrl>(t.ctrl()); });
}

int TAVRIXControlTask_ignoreProgress(const TAVRIXCommonTask* task, bool* out) {
  return field<ControlTask>(task, out, [](const ControlTask& t) { return t.ignoreProgress(); });
}

int TAVRIXControlTask_chargeCallback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out) {
  return callbackField<ControlTask>(task, out,
                                    [](const ControlTask& t) { return t.chargeCallback(); });
}

int TAVRIXControlTask_controlCallback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out) {
  return callbackField<ControlTask>(task, out,
                                    [](const ControlTask& t) { return t.controlCallback(); });
}

// ---- SetKeyTask -------------------------------------------------------------------------------

int TAVRIXSetKeyTask_new(const char* password, TAVRIXUserType userType, const char* sKey,
                         const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return newTask(
      password, out, [&] { required(sKey, "sKey"); },
      [&] {
        return SetKeyTask(password, checkedOptionalUserType(userType, "userType"), sKey,
                          callbackArg<ResultCallback>(callback, "callback"));
      });
}

int TAVRIXSetKeyTask_copy(const TAVRIXCommonTask* task, const char* password,
                          TAVRIXUserType userType, const char* sKey,
                          const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return copyOf<SetKeyTask>(
      task, [&] { return TAVRIXSetKeyTask_new(password, userType, sKey, callback, out); });
}

int TAVRIXSetKeyTask_sKey(const TAVRIXCommonTask* task, const char** out) {
  return field<SetKeyTask>(task, out, [](const SetKeyTask& t) { return t.sKey().c_str(); });
}

// ---- SetParametersTask ------------------------------------------------------------------------

int TAVRIXSetParametersTask_new(const char* password, TAVRIXUserType userType,
                                const TAVRIXParameters* parameters,
                                const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return newTask(
      password, out, [&] { required(parameters, "parameters"); },
      [&] {
        return SetParametersTask(password, checkedOptionalUserType(userType, "userType"),
                                 checkedParameters(*parameters),
                                 callbackArg<ResultCallback>(callback, "callback"));
      });
}

int TAVRIXSetParametersTask_copy(const TAVRIXCommonTask* task, const char* password,
                                 TAVRIXUserType userType, const TAVRIXParameters* parameters,
                                 const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return copyOf<SetParametersTask>(task, [&] {
    return TAVRIXSetParametersTask_new(password, userType, parameters, callback, out);
  });
}

int TAVRIXSetParametersTask_parameters(const TAVRIXCommonTask* task, TAVRIXParameters* out) {
  return field<SetParametersTask>(task, out,
                                  [](const SetParametersTask& t) { return toC(t.parameters()); });
}

// ---- GetLogTask, GetVersionTask ---------------------------------------------------------------

int TAVRIXGetLogTask_new(const char* password, TAVRIXUserType userType,
                         const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return newTask(password, out, noChecks, [&] {
    return GetLogTask(password, checkedOptionalUserType(userType, "userType"),
                      callbackArg<LogCallback>(callback, "callback"));
  });
}

int TAVRIXGetLogTask_copy(const TAVRIXCommonTask* task, const char* password,
                          TAVRIXUserType userType, const TAVRIXTaskCallback* callback,
                          TAVRIXCommonTask** out) {
  return copyOf<GetLogTask>(
      task, [&] { return TAVRIXGetLogTask_new(password, userType, callback, out); });
}

int TAVRIXGetVersionTask_new(const char* password, TAVRIXUserType userType,
                             const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out) {
  return newTask(password, out, noChecks, [&] {
    return GetVersionTask(password, checkedOptionalUserType(userType, "userType"),
                          callbackArg<WordsCallback>(callback, "callback"));
  });
}

int TAVRIXGetVersionTask_copy(const TAVRIXCommonTask* task, const char* password,
                              TAVRIXUserType userType, const TAVRIXTaskCallback* callback,
                              TAVRIXCommonTask** out) {
  return copyOf<GetVersionTask>(
      task, [&] { return TAVRIXGetVersionTask_new(password, userType, callback, out); });
}

// ---- CallFunctionTask -------------------------------------------------------------------------

int TAVRIXCallFunctionTask_new(const char* password, TAVRIXUserType userType, const uint32_t* data,
                               size_t count, uint8_t index, const TAVRIXTaskCallback* callback,
                               TAVRIXCommonTask** out) {
  return newTask(
      password, out,
      [&] {
        if (count != 0) {
          required(data, "data");
        }
      },
      [&] {
        return CallFunctionTask(password, checkedOptionalUserType(userType, "userType"),
                                wordsArg(data, count), index,
                                callbackArg<WordsCallback>(callback, "callback"));
      });
}

int TAVRIXCallFunctionTask_copy(const TAVRIXCommonTask* task, const char* password,
                                TAVRIXUserType userType, const uint32_t* data, size_t count,
                                uint8_t index, const TAVRIXTaskCallback* callback,
                                TAVRIXCommonTask** out) {
  return copyOf<CallFunctionTask>(task, [&] {
    return TAVRIXCallFunctionTask_new(password, userType, data, count, index, callback, out);
  });
}

int TAVRIXCallFunctionTask_data(const TAVRIXCommonTask* task, const uint32_t** words,
                                size_t* count) {
  return guarded([&] {
    const auto* t = taskAs<CallFunctionTask>(task);
    if (t == nullptr) {
      return wrongKind(task);
    }
    required(words, "words");
    required(count, "count");
    *words = t->data().data();
    *count = t->data().size();
    return TAVRIX_OK;
  });
}

int TAVRIXCallFunctionTask_index(const TAVRIXCommonTask* task, uint8_t* out) {
  return field<CallFunctionTask>(task, out, [](const CallFunctionTask& t) { return t.index(); });
}

}  // extern "C"
