#pragma once

#include <cstdint>
#include <functional>

namespace tavrix {

// Milliseconds since 1970-01-01 UTC: the system clock, unless a ScopedClock on this thread says
// otherwise.
std::int64_t platformGetCurrentTimestamp();

// Seconds since 1970-01-01 UTC as milliseconds, the way the system clock's reading is converted:
// × 1000, truncated toward zero; NaN gives 0 and values beyond the 64-bit range its nearest end.
std::int64_t timestampFromSeconds(double seconds);

// Makes `now` the clock of the current thread for the lifetime of this object (tests fix time).
class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::int64_t()> now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<std::int64_t()> now_;
  const std::function<std::int64_t()>* previous_;
};

}  // namespace tavrix
