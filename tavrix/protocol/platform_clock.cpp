/*
 * Reads the time in milliseconds, from the system clock or from a function a ScopedClock installed
 * for the calling thread. Each ScopedClock points the thread-local pointer at its own function and
 * restores the earlier pointer when destroyed, so nested clocks must end in reverse order.
 */
#include "tavrix/protocol/platform_clock.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace tavrix {
namespace {
thread_local const std::function<std::int64_t()>* currentClock = nullptr;
}  // namespace

std::int64_t platformGetCurrentTimestamp() {
  if (currentClock != nullptr) {
    return (*currentClock)();
  }
  using namespace std::chrono;
  return timestampFromSeconds(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::int64_t timestampFromSeconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) {
    return 0;
  }
  // 2^63 is exact in a double; every double below it (and at or above -2^63) converts.
  constexpr double kLimit = 9223372036854775808.0;
  // Example: 1.2345 seconds gives 1234.5 ms and then 1234; an infinity lands on the matching end
  // of the range.
  if (ms >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (ms <= -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(ms);
}

ScopedClock::ScopedClock(std::function<std::int64_t()> now)
    : now_(std::move(now)), previous_(currentClock) {
  currentClock = &now_;
}

ScopedClock::~ScopedClock() {
  currentClock = previous_;
}

}  // namespace tavrix
