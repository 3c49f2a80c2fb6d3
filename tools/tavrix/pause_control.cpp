#include "tools/tavrix/pause_control.h"

#include <algorithm>
#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

namespace tavrix::cli {

PauseFunction PauseControl::function() {
  return [self = shared_from_this()](std::chrono::milliseconds duration) -> asio::awaitable<void> {
    // Short slices instead of cancelling a timer from another thread, which the kit's executor
    // may not allow.
    constexpr std::chrono::milliseconds slice{20};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!self->released()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) {
        break;
      }
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(slice, end - now));
      asio::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
}

}  // namespace tavrix::cli
