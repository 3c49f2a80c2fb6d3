#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrix::sim::detail {

// The simulated reader's own thread: runs posted work one piece at a time, in posting order.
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

  // Drops the pending work and joins the thread; nothing runs after it returns. Must not be
  // called from the platform thread.
  void stop();

  bool onPlatformThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Pieces of work that threw (the thread goes on with the next one).
  std::size_t escapedExceptions() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  bool running_ = false;
  bool stopped_ = false;
  std::size_t escaped_ = 0;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace tavrix::sim::detail
