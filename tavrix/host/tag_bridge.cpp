#include "tavrix/host/tag_bridge.h"

#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavrix::host_detail {
namespace {

// Carries the one answer from the platform's thread to the waiting run. Sending on it is
// thread-safe and hands the waiting run its answer through the run's executor in one step: no
// timer and no extra trip through the executor's queue.
using AnswerChannel = asio::experimental::concurrent_channel<void(asio::error_code, Bytes)>;

// Where a reply meets the waiting run. The platform may keep the reply function long after the
// run (and even the executor) is gone, so the slot never owns the channel: it points to the run's
// own channel only while the run waits.
struct AnswerSlot {
  std::mutex mutex;
  AnswerChannel* channel = nullptr;
};

// Closes the slot when the wait ends, however it ends (answer, cancellation, destroyed frame),
// before the channel goes.
struct CloseSlot {
  std::shared_ptr<AnswerSlot> slot;
  ~CloseSlot() {
    const std::lock_guard lock(slot->mutex);
    slot->channel = nullptr;
  }
};

}  // namespace

asio::awaitable<Bytes> TagBridge::transceive(Bytes data) {
  const std::shared_ptr<const SendFunction> send = current_ ? current_() : nullptr;
  if (!send || !*send) {
    co_return Bytes{};
  }

  // Room for one answer, so that a reply given before the run starts waiting (even inside the
  // send) is kept for it; a second reply finds the room taken and is dropped.
  AnswerChannel channel(co_await asio::this_coro::executor, 1);
  auto slot = std::make_shared<AnswerSlot>();
  slot->channel = &channel;
  const CloseSlot close{slot};

  (*send)(std::move(data), [slot](Bytes answer) {
    const std::lock_guard lock(slot->mutex);
    if (slot->channel != nullptr) {
      slot->channel->try_send(asio::error_code{}, std::move(answer));
    }
  });

  asio::error_code error;
  Bytes answer = co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return answer;
}

}  // namespace tavrix::host_detail
