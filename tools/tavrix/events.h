#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrix::cli {

// Something that happened during a run, in the order it happened. `type` names it
// ("discovered", "charging", "sheet", ...); `data` holds its values as they appear in --json.
// Wire traces travel the same way (type "trace") so that they stay in order with the rest.
struct Event {
  std::string type;
  nlohmann::json data = nlohmann::json::object();
};

// Events from the kit's and the reader's threads, consumed by the tool's main thread, which is
// the only one that prints.
class EventQueue {
 public:
  void push(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    ready_.notify_one();
  }

  // The next event, or nothing when `deadline` passes first.
  std::optional<Event> popUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !events_.empty(); })) {
      return std::nullopt;
    }
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
};

}  // namespace tavrix::cli
