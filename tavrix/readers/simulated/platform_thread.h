#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrix::sim::detail {

// The simulated reader's own thread: runs posted work one piece at a time, in posting order.
// The thread keeps the queue's state alive itself, so the platform may be stopped (and
// destroyed) from its own thread, in the middle of a piece of work.
class PlatformThread {
 public:
  using Task = std::function<void()>;

  PlatformThread();
  // Stops the thread if stop() was not called.
  ~PlatformThread();
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  // Moves every task into the queue and empties `tasks`; once stopped, leaves them where they are,
  // so that the caller destroys them (and whatever they hold) after releasing its own locks.
  void post(std::vector<Task>& tasks);

  // Blocks until the queue is empty and nothing runs, including work queued by the work that ran
  // meanwhile. Throws std::logic_error on the platform thread itself, where it could only hang.
  void drain();

  // Drops the pending work; nothing new starts after it returns. From another thread it joins
  // the platform thread. From the platform thread itself it lets the thread go: the piece of work
  // under way finishes, and the thread ends after it without touching this object.
  void stop();

  bool onPlatformThread() const { return std::this_thread::get_id() == id_; }

  // Pieces of work that threw (the thread goes on with the next one).
  std::size_t escapedExceptions() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Task> queue;
    bool running = false;
    bool stopped = false;
    std::size_t escaped = 0;
  };
  static void run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: starts once everything above is ready
  const std::thread::id id_ = thread_.get_id();
};

}  // namespace tavrix::sim::detail
