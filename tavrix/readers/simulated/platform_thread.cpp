#include "tavrix/readers/simulated/platform_thread.h"

#include <stdexcept>
#include <utility>

namespace tavrix::sim::detail {

PlatformThread::PlatformThread() : thread_([state = state_] { run(state); }) {}

PlatformThread::~PlatformThread() {
  stop();
}

void PlatformThread::post(std::vector<Task>& tasks) {
  if (tasks.empty()) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      return;
    }
    for (Task& task : tasks) {
      state_->queue.push_back(std::move(task));
    }
  }
  tasks.clear();
  state_->wake.notify_one();
}

void PlatformThread::drain() {
  if (onPlatformThread()) {
    throw std::logic_error("drain() called from the reader's own thread");
  }
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] {
    return state_->stopped || (state_->queue.empty() && !state_->running);
  });
}

void PlatformThread::stop() {
  std::deque<Task> dropped;  // destroyed last, outside the lock
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_one();
  state_->idle.notify_all();
  if (!thread_.joinable()) {
    return;
  }
  if (onPlatformThread()) {
    thread_.detach();  // joining itself could only fail; the thread ends after this work
  } else {
    thread_.join();
  }
}

std::size_t PlatformThread::escapedExceptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->escaped;
}

void PlatformThread::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
    if (state->stopped) {
      return;
    }
    Task task = std::move(state->queue.front());
    state->queue.pop_front();
    state->running = true;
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
    state->running = false;
    if (threw) {
      ++state->escaped;
    }
    if (state->queue.empty()) {
      state->idle.notify_all();
    }
  }
}

}  // namespace tavrix::sim::detail
