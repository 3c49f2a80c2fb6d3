// Errors, cancellation and the tokens the host answers exchanges with.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "bindings/c/binding_internal.h"

namespace tavrix::binding {
namespace {

// Keeps a per-thread error message for the C API, a registry of tokens the host must answer, and
// the glue that turns a host answer back into a resumed coroutine. awaitHost registers a Pending
// entry under a fresh token, hands the token to the host through `ask`, and suspends. The host
// later calls one of the TAVRIXCompletion functions, which removes the entry and posts the answer
// to the waiting coroutine's executor. Cancellation and failOutstanding remove entries the same
// way, so whichever path takes an entry first is the only one that delivers. Because the message
// is thread_local, TAVRIXError_lastMessage reports only failures raised on the calling thread.
thread_local std::string lastMessage;

// One outstanding exchange: the answer kind it accepts, the object it belongs to (matched by
// takeAllOf), and the callback that resumes the waiter.
struct Pending {
  AnswerKind kind;
  const void* owner;
  std::function<void(Answer)> deliver;
};

// Tokens handed to the host and not yet answered. Tokens count up and are never reused, so an
// answer to an old token can never reach a newer exchange.
class Registry {
 public:
  std::uint64_t add(Pending p) {
    std::lock_guard lock(mutex_);
    const std::uint64_t token = next_++;
    pending_.emplace(token, std::move(p));
    return token;
  }

  // The pending entry, removed, when it exists and expects `kind`; otherwise the error code.
  std::variant<Pending, int> take(std::uint64_t token, AnswerKind kind) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(token);
    if (it == pending_.end()) {
      return TAVRIX_ERROR_ALREADY_COMPLETED;
    }
    if (it->second.kind != kind) {
      return TAVRIX_ERROR_INVALID_ARGUMENT;
    }
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
  }

  // Removes the entry whatever its kind, for cancellation and host failure where the kind is
  // irrelevant; empty when the token was already taken.
  std::optional<Pending> takeAny(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(token);
    if (it == pending_.end()) {
      return std::nullopt;
    }
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
  }

  // Collects and removes every entry of this owner in one locked pass; erase returns the next
  // iterator, which keeps the loop valid.
  std::vector<Pending> takeAllOf(const void* owner) {
    std::lock_guard lock(mutex_);
    std::vector<Pending> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.owner == owner) {
        taken.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;
};

Registry& registry() {
  // Never destroyed: kit threads may still answer tokens while the process exits.
  static Registry* const r = new Registry();
  return *r;
}

// The entry is removed before delivering, so a second answer to the same token gets
// ALREADY_COMPLETED. On a kind mismatch take returns before erasing, so the entry stays and the
// host can still answer correctly. Example: TAVRIXCompletion_tag on a bytes token passes kind TAG
// and gets INVALID_ARGUMENT with "This completion expects bytes".
int answer(TAVRIXCompletion completion, AnswerKind kind, Answer a) {
  auto taken = registry().take(completion, kind);
  if (const int* code = std::get_if<int>(&taken)) {
    if (*code == TAVRIX_ERROR_ALREADY_COMPLETED) {
      return fail(*code, "The completion was already called, or its operation has ended");
    }
    return fail(*code, kind == AnswerKind::BYTES ? "This completion expects a tag"
                                                 : "This completion expects bytes");
  }
  std::get<Pending>(taken).deliver(std::move(a));
  return TAVRIX_OK;
}

}  // namespace

// Records the message for this thread and returns the code unchanged, so callers can write `return
// fail(...)`.
int fail(int code, std::string message) {
  lastMessage = std::move(message);
  return code;
}

int nullArgument(const char* what) {
  return fail(TAVRIX_ERROR_NULL_ARGUMENT, std::string(what) + " must not be NULL");
}

void clearLastMessage() {
  lastMessage.clear();
}
void setLastMessage(std::string message) {
  lastMessage = std::move(message);
}

Strand newStrand() {
  return asio::make_strand(runtime::kitPool().get_executor());
}

// Runs the callback on the host lane; if creating the lane or posting throws, the callback runs
// inline on the current thread instead.
void complete(const std::function<void()>& call) {
  try {
    runtime::HostLane::make()->post(call);
  } catch (...) {
    call();
  }
}

// Cancellation takes precedence: a cancelled operation ends with TAVRIX_CANCELLED and the cancel
// message even if it also threw. An empty result means success.
std::optional<End> Operation::finish(const std::exception_ptr& failure) {
  done = true;
  if (cancelled) {
    return End{TAVRIX_CANCELLED, message};
  }
  if (const auto f = failureOf(failure)) {
    return End{f->code, f->message};
  }
  return std::nullopt;
}

// Posted to the strand so it is ordered with the strand's other work; once done, or after a first
// cancel, further cancels do nothing. Emits terminal cancellation to whatever is connected to
// signal.
void Operation::cancel(std::optional<std::string> msg) {
  asio::post(strand, [self = shared_from_this(), msg = std::move(msg)]() mutable {
    if (self->done || self->cancelled) {
      return;
    }
    self->cancelled = true;
    self->message = std::move(msg);
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

// Catch order matters: invalid_argument and bad_alloc derive from std::exception and would
// otherwise fall into the internal-error case.
std::optional<Failure> failureOf(const std::exception_ptr& e) {
  if (!e) {
    return std::nullopt;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::invalid_argument& x) {
    return Failure{TAVRIX_ERROR_INVALID_ARGUMENT, x.what()};
  } catch (const std::bad_alloc&) {
    return Failure{TAVRIX_ERROR_NO_MEMORY, "Out of memory"};
  } catch (const std::exception& x) {
    return Failure{TAVRIX_ERROR_INTERNAL, x.what()};
  } catch (...) {
    return Failure{TAVRIX_ERROR_INTERNAL, "Unknown failure"};
  }
}

asio::awaitable<Answer> awaitHost(AnswerKind kind, const void* owner,
                                  std::function<void(TAVRIXCompletion)> ask) {
  auto initiation = [kind, owner, &ask](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // The handler is move-only; the host may answer from any thread, so the answer is posted
    // to the waiting coroutine's executor.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto deliver = [h, ex](std::error_code ec, Answer a) {
      asio::post(ex, [h, ec, a = std::move(a)]() mutable { std::move (*h)(ec, std::move(a)); });
    };
    // Registered before `ask` runs, so an answer the host gives immediately already finds its
    // entry.
    const std::uint64_t token =
        registry().add(Pending{kind, owner, [deliver](Answer a) { deliver({}, std::move(a)); }});
    if (slot.is_connected()) {
      // The cancel handler must win takeAny before delivering; if the host already answered, the
      // entry is gone and nothing is delivered twice. operation_aborted makes use_awaitable throw
      // inside the coroutine.
      slot.assign([token, deliver](asio::cancellation_type) {
        if (registry().takeAny(token)) {
          deliver(asio::error::operation_aborted, Answer{});
        }
      });
    }
    ask(token);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::error_code, Answer)>(initiation,
                                                                         asio::use_awaitable);
}

// Resumes every waiter of this owner with an answer carrying only the message, the same shape
// TAVRIXCompletion_fail delivers.
void failOutstanding(const void* owner, const std::string& message) {
  for (Pending& p : registry().takeAllOf(owner)) {
    p.deliver(Answer{std::nullopt, nullptr, message});
  }
}

}  // namespace tavrix::binding

using namespace tavrix::binding;

extern "C" {

// Unknown codes get a fixed string rather than NULL.
const char* TAVRIXError_string(int code) {
  switch (code) {
    case TAVRIX_OK:
      return "success (or, in a completion, cancelled)";
    case TAVRIX_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case TAVRIX_ERROR_NULL_ARGUMENT:
      return "null argument";
    case TAVRIX_ERROR_ALREADY_COMPLETED:
      return "completion already called";
    case TAVRIX_ERROR_NO_MEMORY:
      return "out of memory";
    case TAVRIX_ERROR_IO:
      return "input/output error";
    case TAVRIX_ERROR_WRONG_KIND:
      return "wrong kind of object";
    case TAVRIX_ERROR_INTERNAL:
      return "internal error";
    default:
      return "unknown error code";
  }
}

// Points into this thread's string; it stays valid only until the next fail, setLastMessage or
// clearLastMessage on the same thread.
const char* TAVRIXError_lastMessage(void) {
  return lastMessage.c_str();
}

int TAVRIXOperation_cancel(TAVRIXOperation* op, const char* message) {
  return guarded([&] {
    if (op == nullptr) {
      return nullArgument("op");
    }
    // A NULL message becomes an empty optional, so finish reports the cancellation without a
    // message.
    op->op->cancel(message ? std::optional<std::string>(message) : std::nullopt);
    return TAVRIX_OK;
  });
}

void TAVRIXOperation_free(TAVRIXOperation* op) {
  delete op;
}

int TAVRIXCompletion_bytes(TAVRIXCompletion completion, const uint8_t* data, size_t size) {
  return guarded([&] {
    // NULL data is accepted only with size zero, which answers with empty bytes.
    if (data == nullptr && size != 0) {
      return nullArgument("data");
    }
    return answer(completion, AnswerKind::BYTES, Answer{bytesArg(data, size), nullptr, {}});
  });
}

int TAVRIXCompletion_tag(TAVRIXCompletion completion, const TAVRIXNFCTag* tag) {
  return guarded([&] {
    // A NULL tag is not rejected; it is delivered as a null tag.
    return answer(completion, AnswerKind::TAG,
                  Answer{std::nullopt, tag ? tag->tag : nullptr, std::nullopt});
  });
}

int TAVRIXCompletion_fail(TAVRIXCompletion completion, const char* message) {
  return guarded([&] {
    // Accepts a token of either kind; a NULL message is replaced by a default one.
    auto p = registry().takeAny(completion);
    if (!p) {
      return fail(TAVRIX_ERROR_ALREADY_COMPLETED,
                  "The completion was already called, or its operation has ended");
    }
    p->deliver(Answer{std::nullopt, nullptr, message ? message : "Failed by the host"});
    return TAVRIX_OK;
  });
}

}  // extern "C"
