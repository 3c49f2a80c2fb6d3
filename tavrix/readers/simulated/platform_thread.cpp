#include "tavrix/readers/simulated/platform_thread.h"

#include <stdexcept>
#include <utility>

namespace tavrix::sim::detail {

PlatformThread::PlatformThread() : thread_([this] { run(); }) {}

PlatformThread::~PlatformThread() {
  stop();
}

void PlatformThread::post(std::vector<Task>& tasks) {
  if (tasks.empty()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    for (Task& task : tasks) {
      queue_.push_back(std::move(task));
    }
  }
  tasks.clear();
  wake_.notify_one();
}

void PlatformThread::drain() {
  if (onPlatformThread()) {
    throw std::logic_error("drain() called from the reader's own thread");
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stopped_ || (queue_.empty() && !running_); });
}

void PlatformThread::stop() {
  std::deque<Task> dropped;  // destroyed last, outside the lock
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_one();
  idle_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::size_t PlatformThread::escapedExceptions() const {
  std::lock_guard lock(mutex_);
  return escaped_;
}

void PlatformThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) {
      return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    bool threw = false;
    try {
      task();
    } catch (...) {
      // A real platform would take the process down; here the reader lives on so that a test
      // can see the fault through escapedExceptions() instead of a crash.
      threw = true;
    }
    task = nullptr;  // whatever the work held goes before the next piece starts
    lock.lock();
    running_ = false;
    if (threw) {
      ++escaped_;
    }
    if (queue_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace tavrix::sim::detail
