/*
 * Tests for TagBridge, which turns the platform's callback-style send into an asio awaitable
 * `transceive`. For each exchange the bridge takes a SendFunction from the getter it was built
 * with, hands it the command bytes and a ReplyFunction, and resumes the coroutine when that reply
 * is called. The tests drive the awaitable either through runSync or on an io_context they step by
 * hand. LateReplies captures the reply through a promise, so another thread or a later step of the
 * test can answer. The tests cover which sender is used, replies from another thread, cancellation
 * while waiting, and replies that arrive after the executor has been destroyed.
 */
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include "tavrix/host/tag_bridge.h"
#include "tests/support/run_sync.h"

namespace tavrix::host_detail {
namespace {

using namespace std::chrono_literals;

// A platform that answers from its own thread, later.
struct LateReplies {
  // The send stores the reply here with set_value, which can succeed only once, so each
  // LateReplies instance serves exactly one exchange.
  std::promise<ReplyFunction> reply;
  // The lambda captures `this`, so the LateReplies object must outlive every use of `send`.
  std::shared_ptr<const SendFunction> send = std::make_shared<const SendFunction>(
      [this](Bytes, ReplyFunction r) { reply.set_value(std::move(r)); });
};

TEST(TagBridge, EveryExchangeGoesToTheTagConnectedLast) {
  // Answers synchronously, inside the send call, with {1} whatever the command is.
  auto first = std::make_shared<const SendFunction>([](Bytes, ReplyFunction r) { r({1}); });
  // Echoes the command with 2 appended, so {0} comes back as {0, 2}; this shows that the command
  // bytes reach the sender.
  auto second = std::make_shared<const SendFunction>([](Bytes b, ReplyFunction r) {
    b.push_back(2);
    r(b);
  });
  std::shared_ptr<const SendFunction> current = first;
  // The getter reads `current` by reference, so the reassignment below changes the sender without
  // rebuilding the bridge.
  TagBridge bridge([&] { return current; });
  EXPECT_EQ(testing::runSync(bridge.transceive({0})), Bytes{1});
  current = second;
  EXPECT_EQ(testing::runSync(bridge.transceive({0})), (Bytes{0, 2}));
}

TEST(TagBridge, ReplyFromThePlatformThreadResumesTheRun) {
  LateReplies platform;
  TagBridge bridge([&] { return platform.send; });
  // Blocks until the send has stored the reply, then calls it from this thread; runSync must
  // therefore be resumable by a call made from outside its own thread.
  std::thread answering([&] { platform.reply.get_future().get()({0x47, 0x47}); });
  EXPECT_EQ(testing::runSync(bridge.transceive({0x47, 0x11})), (Bytes{0x47, 0x47}));
  answering.join();
}

TEST(TagBridge, CancelledWaitEndsTheExchangeAndALateReplyIsDropped) {
  LateReplies platform;
  TagBridge bridge([&] { return platform.send; });
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, bridge.transceive({0x47, 0x11}),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Bytes) {
                   error = e;
                   done = true;
                 }));
  // poll runs the coroutine until it suspends waiting for the reply; the send has run by then, so
  // the future below is ready.
  ctx.poll();
  ReplyFunction reply = platform.reply.get_future().get();
  EXPECT_FALSE(done);

  // Cancelling the pending wait makes the run finish with an exception, which `run()` then
  // delivers to the completion handler.
  signal.emit(asio::cancellation_type::all);
  ctx.run();
  ASSERT_TRUE(done);
  EXPECT_THROW(std::rethrow_exception(error), asio::system_error);

  // `run()` returned because the context ran out of work, so it must be restarted before `poll()`
  // can run anything; a count of 0 means the reply posted no handler.
  ctx.restart();
  reply({0x47, 0x47});  // the run is gone: nothing to resume, nothing posted
  EXPECT_EQ(ctx.poll(), 0u);
}

// The platform may keep the reply function after the executor and the run are gone, and call it
// twice; neither call may touch what went with them.
TEST(TagBridge, RepliesAfterTheExecutorIsGoneAreDropped) {
  LateReplies platform;
  TagBridge bridge([&] { return platform.send; });
  bool done = false;
  ReplyFunction reply;
  {
    // The context is destroyed at the end of this scope while the coroutine is still suspended, so
    // its completion handler never runs.
    asio::io_context ctx;
    asio::co_spawn(ctx, bridge.transceive({0x47, 0x11}),
                   [&](std::exception_ptr, Bytes) { done = true; });
    ctx.poll();
    reply = platform.reply.get_future().get();
  }
  EXPECT_FALSE(done);
  // Both calls happen after the context is gone; the second call checks that a reply function can
  // be called twice.
  reply({0x47, 0x47});
  reply({0x47, 0x48});
}

}  // namespace
}  // namespace tavrix::host_detail
