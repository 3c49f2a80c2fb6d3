#pragma once

// What every fuzz target shares: a reader over the fuzzer's bytes, the way a broken contract is
// reported, and a runner for the kit's coroutines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tavrix/values/bytes.h"

namespace tavrix::fuzz {

// Reads the fuzzer's bytes from the front; words are most significant byte first, as on the
// wire, so dictionary entries for request and status words land whole. Past the end every read
// gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  // Skips what is left: from now on the input is empty.
  void end() { at_ = size_; }

  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }

  std::uint16_t half() {
    const auto high = static_cast<std::uint16_t>(byte() << 8);
    return static_cast<std::uint16_t>(high | byte());
  }

  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = w << 8 | byte();
    }
    return w;
  }

  Bytes bytes(std::size_t n) {
    const std::size_t take = empty() ? 0 : std::min(n, size_ - at_);
    Bytes out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }

  // A length byte (at most `max`), then that many bytes.
  std::string text(std::size_t max) {
    const std::size_t n = byte() % (max + 1);
    const Bytes b = bytes(n);
    return {b.begin(), b.end()};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A broken contract is a crash to the fuzzer: it keeps the input and stops.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) {
    fail(what);
  }
}

// Runs `aw` to its end on one io_context kept for the whole fuzzing session and returns its
// value, rethrowing whatever it threw.
template <class T>
T runToEnd(asio::awaitable<T> aw) {
  static asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { error = std::move(e); });
  ctx.restart();
  ctx.run();
  if (error) {
    std::rethrow_exception(error);
  }
  require(out.has_value(), "a coroutine did not run to its end");
  return std::move(*out);
}

inline void runToEnd(asio::awaitable<void> aw) {
  runToEnd([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(aw)));
}

}  // namespace tavrix::fuzz
