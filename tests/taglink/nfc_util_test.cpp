/*
 * Tests NFCUtil's start, getStartAddress, read and write coroutines against ScriptedTag. A
 * ScriptedTag either expects an exact request and gives a scripted answer, or replies in order
 * whatever is sent, or raises. Each test runs the coroutine to completion with runSync and checks
 * the returned value together with the frames sent, so stopping early shows up in the count. The
 * cancellation tests spawn the coroutine on their own io_context with a bound cancellation slot,
 * and require it to end with its ordinary failure value and no exception. A death test runs a huge
 * read under an address-space limit.
 */
#include "tavrix/taglink/nfc_util.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/support/run_sync.h"
#include "tests/support/scripted_tag.h"

namespace tavrix {
namespace {

using testing::hex;
using testing::runSync;
using testing::ScriptedTag;

// Only the exact two-byte answer passes. A longer, shorter, different or empty answer fails, and
// so does a tag that raises, which start turns into false rather than letting the exception
// through.
TEST(NFCUtilStart, AcceptsOnlyTheExactAnswer) {
  const std::pair<const char*, bool> cases[] = {
      {"47 47", true}, {"47 47 00", false}, {"47", false}, {"47 48", false}, {"", false}};
  for (const auto& [answer, expected] : cases) {
    ScriptedTag tag;
    tag.expect(hex("47 11"), hex(answer));
    EXPECT_EQ(runSync(NFCUtil::start(tag)), expected) << answer;
  }
  ScriptedTag raising;
  raising.raise();
  EXPECT_FALSE(runSync(NFCUtil::start(raising)));
}

// The answer must be 60, four address bytes with the most significant first, then 60 again. "60 00
// 00 10 00 60" gives 0x1000. A wrong opening or closing byte, or one byte too few or too many,
// gives nullopt.
TEST(NFCUtilStartAddress, ReadsTheFramedAddress) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"60 00 00 10 00 60", 0x1000u},      {"60 FF EE DD CC 60", 0xFFEEDDCCu},
      {"60 12 34 56 78 61", std::nullopt}, {"61 12 34 56 78 60", std::nullopt},
      {"60 00 00 10 60", std::nullopt},    {"60 00 00 10 00 60 00", std::nullopt}};
  for (const auto& [answer, expected] : cases) {
    ScriptedTag tag;
    tag.expect(hex("60 00 00 00 00"), hex(answer));
    EXPECT_EQ(runSync(NFCUtil::getStartAddress(tag)), expected) << answer;
  }
}

// Each word takes its own request, 80 plus the big-endian address, and the address grows by 4 per
// word.
TEST(NFCUtilRead, ReadsWordsMostSignificantByteFirstInAddressOrder) {
  ScriptedTag tag;
  tag.expect(hex("80 00 00 10 00"), hex("80 11 22 33 44 80"))
      .expect(hex("80 00 00 10 04"), hex("80 AA BB CC DD 80"));
  EXPECT_EQ(runSync(NFCUtil::read(tag, 0x1000, 2)), (Words{0x11223344u, 0xAABBCCDDu}));
}

// The address is 32-bit, so 0xFFFFFFFC + 4 wraps to 0 and the second request asks for address 00
// 00 00 00.
TEST(NFCUtilRead, AddressWrapsAroundTheTopOfMemory) {
  ScriptedTag tag;
  tag.expect(hex("80 FF FF FF FC"), hex("80 00 00 00 01 80"))
      .expect(hex("80 00 00 00 00"), hex("80 00 00 00 02 80"));
  EXPECT_EQ(runSync(NFCUtil::read(tag, 0xFFFFFFFC, 2)), (Words{1, 2}));
}

// The second answer closes with 81, so read returns nullopt without the word it already had, and
// no third request goes out.
TEST(NFCUtilRead, AnyBadAnswerDropsEverythingAndStops) {
  ScriptedTag badFrame;
  badFrame.reply(hex("80 11 22 33 44 80"))
      .reply(hex("80 AA BB CC DD 81"))
      .reply(hex("80 00 00 00 00 80"));
  EXPECT_EQ(runSync(NFCUtil::read(badFrame, 0x1000, 3)), std::nullopt);
  EXPECT_EQ(badFrame.sent().size(), 2u);

  ScriptedTag raising;
  raising.reply(hex("80 11 22 33 44 80")).raise();
  EXPECT_EQ(runSync(NFCUtil::read(raising, 0x1000, 2)), std::nullopt);
}

// Zero, negative and the most negative count all give an empty list without a single exchange.
TEST(NFCUtilRead, CountOfZeroOrLessTouchesNothing) {
  for (std::int32_t count : {0, -1, INT32_MIN}) {
    ScriptedTag tag;
    EXPECT_EQ(runSync(NFCUtil::read(tag, 0x1000, count)), Words{});
    EXPECT_TRUE(tag.sent().empty());
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIX_SANITIZED_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIX_SANITIZED_ADDRESS_SPACE 1
#endif
#endif

#ifndef TAVRIX_SANITIZED_ADDRESS_SPACE
// In the child of the test below: limits its address space to a gigabyte more than it has, reads
// 2^31 - 1 words from a tag that answers two, and exits 0 when the read failed after the third.
[[noreturn]] void readAHugeCountUnderALimit() {
  // The first field of statm is the process's total size in pages, so the limit is its current
  // size in bytes plus 2^30.
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
  const rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
  ScriptedTag tag;
  // The third answer is empty, so the read must fail at the third exchange instead of first trying
  // to make room for 2^31 - 1 words.
  tag.reply(hex("80 11 22 33 44 80")).reply(hex("80 AA BB CC DD 80")).reply(hex(""));
  const std::optional<Words> words = runSync(NFCUtil::read(tag, 0x1000, INT32_MAX));
  // _Exit leaves the child without running destructors or exit handlers, so only this status
  // reaches the parent.
  std::_Exit(!words && tag.sent().size() == 3 ? 0 : 1);
}
#endif

// The count is the caller's (DeviceManager::call passes on the one it is given); each word still
// has to come from the tag, so a count the tag never backs must not be taken as a size to set
// aside up front: room for 2^31 - 1 words is eight gigabytes.
TEST(NFCUtilRead, AHugeCountSetsNoRoomAsideForWordsThatNeverCome) {
#ifdef TAVRIX_SANITIZED_ADDRESS_SPACE
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
  // In the threadsafe style the child re-executes the test binary to run only this test, so the
  // limit is set in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readAHugeCountUnderALimit(), ::testing::ExitedWithCode(0), "");
#endif
}

// Header 70, address 0x1000, then 60 00 00 0C carrying the 0x0C argument. The single word goes to
// 0x1004. The trigger 60 02 00 00 00 must be answered with an echo of 0x0C, and every write is
// acknowledged with 70 70.
TEST(NFCUtilWrite, WritesHeaderAndWordsThenTriggers) {
  ScriptedTag tag;
  tag.expect(hex("70 00 00 10 00 60 00 00 0C"), hex("70 70"))
      .expect(hex("70 00 00 10 04 00 00 00 00"), hex("70 70"))
      .expect(hex("60 02 00 00 00"), hex("60 60 00 00 0C 60"));
  EXPECT_TRUE(runSync(NFCUtil::write(tag, 0x1000, 0x0C, Words{0})));
  EXPECT_EQ(tag.remaining(), 0u);
}

TEST(NFCUtilWrite, TriggerAnswerMustEchoTheCommandByte) {
  // Each answer differs from the good echo in one way: a 00 echo instead of 0C, a closing 61, a
  // byte too few, or nothing at all.
  for (const char* answer : {"60 60 00 00 00 60", "60 60 00 00 0C 61", "60 60 00 0C 60", ""}) {
    ScriptedTag tag;
    tag.reply(hex("70 70")).reply(hex("70 70")).reply(hex(answer));
    EXPECT_FALSE(runSync(NFCUtil::write(tag, 0x1000, 0x0C, Words{0}))) << answer;
  }
}

// The second acknowledgement is 70 71, so only the header and the first word are sent and words 2
// and 3 never go out. A raising tag stops the write at the same point.
TEST(NFCUtilWrite, StopsAtTheFirstUnacknowledgedWord) {
  ScriptedTag tag;
  tag.reply(hex("70 70")).reply(hex("70 71"));
  EXPECT_FALSE(runSync(NFCUtil::write(tag, 0x1000, 0, Words{1, 2, 3})));
  EXPECT_EQ(tag.sent().size(), 2u);

  ScriptedTag raising;
  raising.reply(hex("70 70")).raise();
  EXPECT_FALSE(runSync(NFCUtil::write(raising, 0x1000, 0, Words{1, 2, 3})));
  EXPECT_EQ(raising.sent().size(), 2u);
}

// The header still carries the address (0x100 as 00 00 01 00) and the argument 4, and the trigger
// follows it directly.
TEST(NFCUtilWrite, EmptyListStillWritesHeaderAndTriggers) {
  ScriptedTag tag;
  tag.expect(hex("70 00 00 01 00 60 00 00 04"), hex("70 70"))
      .expect(hex("60 02 00 00 00"), hex("60 60 00 00 04 60"));
  EXPECT_TRUE(runSync(NFCUtil::write(tag, 0x100, 4, Words{})));
}

// A tag whose answer never comes: the exchange only ends when it is cancelled.
class SilentTag : public NFCTag {
 public:
  // The hour-long wait only ends early when its wait is cancelled, which throws out of the
  // coroutine before the good answer is returned.
  asio::awaitable<Bytes> transceive(Bytes) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Bytes{0x47, 0x47};
  }
};

// Terminal cancellation comes after 1 ms, while start waits on the silent tag. The completion
// handler must see no exception and false.
TEST(NFCUtilCancellation, ACancelledExchangeIsAFailedOperationNotAnError) {
  asio::io_context ctx;
  SilentTag tag;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  std::optional<bool> started;
  asio::co_spawn(ctx, NFCUtil::start(tag),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool r) {
                   error = e;
                   started = r;
                 }));
  asio::steady_timer soon(ctx, std::chrono::milliseconds(1));
  soon.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  ctx.run();
  EXPECT_FALSE(error);
  EXPECT_EQ(started, false);
}

// Cancellation that arrives while the tag still answers properly: the operation's next step is
// where Asio raises it, and the operation must end there with its failure result.
class CancellingTag : public NFCTag {
 public:
  explicit CancellingTag(asio::cancellation_signal& signal) : signal_(signal) {}
  // Cancellation is emitted inside every exchange, yet a well-formed answer is returned: 70 70
  // acknowledges a write, and any other request gets op, 00 00 10 00, op. The operation must
  // notice the cancellation at its next step, so only one exchange happens.
  asio::awaitable<Bytes> transceive(Bytes data) override {
    ++exchanges;
    signal_.emit(asio::cancellation_type::terminal);
    const std::uint8_t op = data.at(0);
    if (op == 0x70)
      co_return Bytes{0x70, 0x70};
    co_return Bytes{op, 0, 0, 0x10, 0, op};
  }
  int exchanges = 0;

 private:
  asio::cancellation_signal& signal_;
};

// Spawns op on a fresh context bound to the tag's signal, and requires no exception, the given
// failure value, and exactly one exchange.
template <class T>
void expectFailureAfterOneExchange(std::function<asio::awaitable<T>(NFCTag&)> op, T failure) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  CancellingTag tag(signal);
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(ctx, op(tag),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T r) {
                   error = e;
                   result = std::move(r);
                 }));
  ctx.run();
  EXPECT_FALSE(error);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, failure);
  EXPECT_EQ(tag.exchanges, 1);
}

// The write is cancelled after its header and the read after its first word, before any further
// request is sent.
TEST(NFCUtilCancellation, CancellationBetweenExchangesEndsTheOperationWithItsFailure) {
  expectFailureAfterOneExchange<bool>(
      [](NFCTag& t) {
        return NFCUtil::write(t, 0x1000, 0, Words{1, 2});
      },
      false);
  expectFailureAfterOneExchange<std::optional<Words>>(
      [](NFCTag& t) { return NFCUtil::read(t, 0x1000, 3); }, std::nullopt);
}

}  // namespace
}  // namespace tavrix
