/*
 * Tests the platform services. timestampFromSeconds is checked for truncation, NaN and saturation,
 * platformGetCurrentTimestamp against the system clock, and platformGetName. IOSNFCHelper's byte
 * conversions are checked for copying and for empty or null input.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/platform_services.h"

namespace tavrix {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Truncation runs toward zero: 1.0009 s is 1000.9 ms and gives 1000, -1.0009 gives -1000, and
// -0.0009 gives 0. NaN gives 0, and anything beyond the int64 range saturates to kMax or kMin.
TEST(PlatformServices, SecondsBecomeMillisecondsTruncatedTowardZeroAndSaturated) {
  struct Case {
    double seconds;
    std::int64_t expected;
  };
  for (const Case& c :
       {Case{1.5, 1500}, Case{0.0, 0}, Case{1.0009, 1000}, Case{-1.0009, -1000}, Case{-0.0009, 0},
        Case{1765540800.123, 1765540800123}, Case{std::nan(""), 0}, Case{1e300, kMax},
        Case{-1e300, kMin}, Case{std::numeric_limits<double>::infinity(), kMax},
        Case{-std::numeric_limits<double>::infinity(), kMin},
        // 2^63 ms is just out of range; the largest double below it is not.
        Case{9223372036854775.808, kMax}, Case{-9223372036854775.808, kMin},
        Case{9223372036854774.784, 9223372036854773760}}) {
    // The seconds value is printed so a failure names its case.
    EXPECT_EQ(timestampFromSeconds(c.seconds), c.expected) << c.seconds;
  }
}

TEST(PlatformServices, CurrentTimestampIsTheSystemClockInMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = platformGetCurrentTimestamp();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The conversion through seconds may land one millisecond low.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after);
}

TEST(PlatformServices, NameIsThePlatformTheKitRunsOn) {
  EXPECT_EQ(platformGetName(), "Linux");
}

// Changing `bytes` after the conversion must not change `data`. Empty input gives non-null data of
// length zero, and null data converts to empty bytes.
TEST(PlatformServices, DataConversionsCopyTheBytes) {
  Bytes bytes{1, 2, 3};
  const DataRef data = IOSNFCHelper::byteArrayToNSData(bytes);
  bytes[0] = 9;
  ASSERT_EQ(data->length(), 3u);
  EXPECT_EQ(IOSNFCHelper::nsDataToByteArray(data), (Bytes{1, 2, 3}));

  const DataRef empty = IOSNFCHelper::byteArrayToNSData({});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length(), 0u);
  EXPECT_TRUE(IOSNFCHelper::nsDataToByteArray(empty).empty());
  EXPECT_TRUE(IOSNFCHelper::nsDataToByteArray(nullptr).empty());
}

}  // namespace
}  // namespace tavrix
