/*
 * Checks the percentage worked out from received and total byte counts, and the JSON text that
 * carries all three numbers. The table covers rounding, the cap and an unknown total; the payload
 * test then compares whole strings, so member order and spacing count too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "src/update/download.h"

namespace {

struct PercentCase {
  std::uint64_t received;
  std::uint64_t total;
  std::int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const PercentCase& c) {
  return out << c.received << " of " << c.total;
}

class PercentTest : public testing::TestWithParam<PercentCase> {};

// 1536 of 4096 is 37.5 and gives 38, and 1 of 200 is 0.5 and gives 1, while 1 of 400 is 0.25 and
// gives 0. More received than announced stays at 100. A total of 0 gives -1 whatever was received.
TEST_P(PercentTest, RoundsHalvesAwayFromZeroAndCaps) {
  EXPECT_EQ(update_percent(GetParam().received, GetParam().total), GetParam().expected);
}

// As a double this becomes 2^64, and kMax / 2 becomes 2^63, so their share is exactly one half and
// the row expects 50.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(Shares, PercentTest,
                         testing::Values(PercentCase{1536, 4096, 38}, PercentCase{1, 3, 33},
                                         PercentCase{2, 3, 67}, PercentCase{1, 200, 1},
                                         PercentCase{1, 400, 0}, PercentCase{199, 200, 100},
                                         PercentCase{2000, 1000, 100}, PercentCase{0, 10, 0},
                                         PercentCase{10, 10, 100}, PercentCase{3, 6, 50},
                                         PercentCase{0, 0, -1}, PercentCase{5, 0, -1},
                                         PercentCase{kMax, 0, -1}, PercentCase{kMax, 1, 100},
                                         PercentCase{kMax, kMax, 100}, PercentCase{1, kMax, 0},
                                         // Both sides go to the nearest double before dividing.
                                         PercentCase{kMax / 2, kMax, 50}, PercentCase{7, 8, 88},
                                         PercentCase{5, 1000, 1}, PercentCase{4, 1000, 0}));

TEST(ProgressPayload, IsCompactWithMembersInOrder) {
  EXPECT_EQ(progress_payload(1536, 4096), R"({"received":1536,"total":4096,"percent":38})");
  EXPECT_EQ(progress_payload(3, 6), R"({"received":3,"total":6,"percent":50})");
  EXPECT_EQ(progress_payload(6, 6), R"({"received":6,"total":6,"percent":100})");
  EXPECT_EQ(progress_payload(0, 0), R"({"received":0,"total":0,"percent":-1})");
  // Only the percentage is capped; the received count is passed on as it is, even above the total.
  EXPECT_EQ(progress_payload(20, 10), R"({"received":20,"total":10,"percent":100})");
  // The counts must be written as integers: through a double the last digits would come out as 616
  // instead of 615.
  EXPECT_EQ(progress_payload(kMax, kMax),
            R"({"received":18446744073709551615,"total":18446744073709551615,"percent":100})");
}

}  // namespace
