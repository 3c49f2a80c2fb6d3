#pragma once

// The threads every exported interface shares (C, Objective-C, and Python through C), as one
// process-wide runtime. The rules a host sees are written in the opening comment of
// bindings/c/tavrix.h; this header is how the bindings keep them.
//
// - kitPool(): the kit's own work (commands, engine runs, re-arm waits). A fixed number of
//   threads, max(2, hardware threads), never running host code, so that nothing a host does in
//   a callback can hold up the kit.
// - HostLane: the way every call into the host is made (completions, callbacks, a host tag's
//   transceive, a host getNFCTag). One lane per object: its calls run one at a time, in posting
//   order, never inside post(). The lanes share an elastic set of host-call threads: a new
//   thread starts when every one is busy, and a thread idle for hostIdleTimeout() exits. A host
//   call may therefore block (relaying to another tag is a real use) without starving anything.
// - CallbackSwitch: serialises one object's calls into the host and switches them off for good
//   when the host releases the object.
// - releaseLater(): teardown that must not run where the release was asked for (inside one of
//   the object's own callbacks, on a kit thread or on a reader's thread).
// Nothing here is ever destroyed: a host may release objects and exit while work still ends.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/thread_pool.hpp>

namespace tavrix::runtime {

// ---- The kit's pool ---------------------------------------------------------------------------

asio::thread_pool& kitPool();
std::size_t kitThreads();
// Whether the calling thread is one of the kit pool's.
bool onKitThread();

// ---- Host calls -------------------------------------------------------------------------------

// How long an idle host-call thread waits for work before it exits.
constexpr std::chrono::milliseconds hostIdleTimeout{2000};

struct HostThreadCount {
  std::size_t running = 0;  // host-call threads alive now
  std::size_t idle = 0;     // of those, waiting for work
};
HostThreadCount hostThreads();

// One object's queue of host calls.
class HostLane : public std::enable_shared_from_this<HostLane> {
 public:
  static std::shared_ptr<HostLane> make();

  // Queues `call`; it runs on a host-call thread after every call posted before it, never inside
  // post() itself. An exception it throws is dropped. Throws std::bad_alloc or std::system_error
  // when no thread can take the work (then `call` is not queued).
  void post(std::function<void()> call);

  // The lane whose call the calling thread is running, or nullptr.
  static HostLane* current();

 private:
  HostLane() = default;
  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  bool scheduled_ = false;
};

// ---- Switching an object's host calls off ------------------------------------------------------

// Every call into the host for one object goes through its switch: calls are serialised, and once
// the switch is off (the host released the object) the host's functions are never called again.
// The lock is recursive so that the host may release the object from inside one of its calls.
class CallbackSwitch {
 public:
  // Runs `f` unless the switch is off; whether it ran.
  template <class F>
  bool call(F&& f) {
    std::lock_guard lock(mutex_);
    if (!on_) {
      return false;
    }
    const Inside inside(this);
    f();
    return true;
  }
  // Waits for a call in progress on another thread, then switches off for good.
  void turnOff();
  bool isOn();
  // Whether the calling thread is inside one of this switch's calls.
  bool callingThreadInside() const;

 private:
  // One level of the chain of switch calls the current thread is inside.
  struct Inside {
    explicit Inside(const CallbackSwitch* s);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    const CallbackSwitch* owner;
    const Inside* outer;
  };

  std::recursive_mutex mutex_;
  bool on_ = true;
};

// ---- Deferred release ---------------------------------------------------------------------------

// Runs `release` on a host-call thread: on the current lane after the call in progress (so that
// teardown begins once the host's callback has returned), or on a fresh turn of the host-call
// threads when the caller is on no lane. If no thread can be had, `release` is dropped without
// running: whatever it held is leaked rather than torn down where that could deadlock.
void releaseLater(std::function<void()> release) noexcept;

}  // namespace tavrix::runtime
