#include "bindings/runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>


namespace tavrix::runtime {
namespace {

thread_local HostLane* currentLane = nullptr;

// The elastic set of host-call threads. Every queued job is matched with an idle thread or a new
// one, so no job waits behind a blocked host call.
class HostThreads {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      ++running_;
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
  }

  HostThreadCount count() {
    const std::lock_guard lock(mutex_);
    return {running_, idle_};
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, hostIdleTimeout, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --running_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A host call's failure is the host's; the thread goes on.
      }
      job = nullptr;  // what the job held goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
};

HostThreads& hostCallThreads() {
  // Never destroyed; reachable through this pointer for the leak checker.
  static HostThreads* const threads = new HostThreads();
  return *threads;
}

// The chain of switch calls the current thread is inside, innermost first.
thread_local const void* insideChain = nullptr;

}  // namespace

// ---- The kit's pool ---------------------------------------------------------------------------

std::size_t kitThreads() {
  return std::max(2U, std::thread::hardware_concurrency());
}

asio::thread_pool& kitPool() {
  // Never destroyed (see the header); reachable through this pointer for the leak checker.
  static asio::thread_pool* const pool = new asio::thread_pool(kitThreads());
  return *pool;
}

bool onKitThread() {
  return kitPool().get_executor().running_in_this_thread();
}

// ---- Host calls -------------------------------------------------------------------------------

HostThreadCount hostThreads() {
  return hostCallThreads().count();
}

std::shared_ptr<HostLane> HostLane::make() {
  return std::shared_ptr<HostLane>(new HostLane());
}

HostLane* HostLane::current() {
  return currentLane;
}

void HostLane::post(std::function<void()> call) {
  {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (scheduled_) {
      return;
    }
    scheduled_ = true;
  }
  try {
    hostCallThreads().submit([self = shared_from_this()] { self->drain(); });
  } catch (...) {
    const std::lock_guard lock(mutex_);
    calls_.pop_back();
    scheduled_ = false;
    throw;
  }
}

void HostLane::drain() {
  HostLane* const outer = currentLane;
  currentLane = this;
  for (;;) {
    std::function<void()> call;
    {
      const std::lock_guard lock(mutex_);
      if (calls_.empty()) {
        scheduled_ = false;
        break;
      }
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    try {
      call();
    } catch (...) {
      // A host call's failure is the host's; the lane goes on.
    }
  }
  currentLane = outer;
}

// ---- Switching an object's host calls off ------------------------------------------------------

CallbackSwitch::Inside::Inside(const CallbackSwitch* s)
    : owner(s), outer(static_cast<const Inside*>(insideChain)) {
  insideChain = this;
}

CallbackSwitch::Inside::~Inside() {
  insideChain = outer;
}

void CallbackSwitch::turnOff() {
  const std::lock_guard lock(mutex_);
  on_ = false;
}

bool CallbackSwitch::isOn() {
  const std::lock_guard lock(mutex_);
  return on_;
}

bool CallbackSwitch::callingThreadInside() const {
  for (auto n = static_cast<const Inside*>(insideChain); n != nullptr; n = n->outer) {
    if (n->owner == this) {
      return true;
    }
  }
  return false;
}

// ---- Deferred release ---------------------------------------------------------------------------

void releaseLater(std::function<void()> release) noexcept {
  auto* held = new (std::nothrow) std::function<void()>(std::move(release));
  if (held == nullptr) {
    return;  // no memory to hand it over: `release` is dropped here
  }
  auto run = [held] {
    const std::unique_ptr<std::function<void()>> owned(held);
    (*owned)();
  };
  try {
    if (HostLane* lane = HostLane::current()) {
      lane->post(run);
    } else {
      hostCallThreads().submit(run);
    }
  } catch (...) {
    // No thread for it: `held` stays allocated, and what it holds is never torn down here.
  }
}

}  // namespace tavrix::runtime
