#include "tavrix/host/tag_bridge.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavrix::host_detail {
namespace {

// Where a reply meets the waiting run. The platform may keep the reply function long after the
// run (and even the executor) is gone, so the slot holds the executor only while the run waits,
// and it never owns the timer.
struct AnswerSlot {
  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;  // present while the run waits
  asio::steady_timer* timer = nullptr;            // the run's; only touched on its executor
  std::optional<Bytes> answer;
};

// Closes the slot when the wait ends, however it ends (answer, cancellation, destroyed frame).
struct CloseSlot {
  std::shared_ptr<AnswerSlot> slot;
  ~CloseSlot() {
    const std::lock_guard lock(slot->mutex);
    slot->executor.reset();
    slot->timer = nullptr;
  }
};

}  // namespace

asio::awaitable<Bytes> TagBridge::transceive(Bytes data) {
  const std::shared_ptr<const SendFunction> send = current_ ? current_() : nullptr;
  if (!send || !*send) {
    co_return Bytes{};
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  auto slot = std::make_shared<AnswerSlot>();
  {
    const std::lock_guard lock(slot->mutex);
    slot->executor = executor;
    slot->timer = &timer;
  }
  const CloseSlot close{slot};

  (*send)(std::move(data), [slot](Bytes answer) {
    const std::lock_guard lock(slot->mutex);
    if (!slot->executor || slot->answer) {
      return;  // the run has stopped waiting
    }
    slot->answer = std::move(answer);
    // The timer belongs to the run's executor; moving its expiry into the past there wakes the
    // wait, or makes a wait that has not begun yet finish at once.
    asio::post(*slot->executor, [slot] {
      const std::lock_guard relock(slot->mutex);
      if (slot->timer != nullptr) {
        slot->timer->expires_at(asio::steady_timer::time_point::min());
      }
    });
  });

  {
    const std::lock_guard lock(slot->mutex);
    if (slot->answer) {
      co_return std::move(*slot->answer);
    }
  }
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  const std::lock_guard lock(slot->mutex);
  if (!slot->answer) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*slot->answer);
}

}  // namespace tavrix::host_detail
