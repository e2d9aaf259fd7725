#include "base/local_time.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Sets TZ for one test and puts the previous value back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

system_clock::time_point at(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

struct Case {
  const char* zone;
  std::int64_t unix_seconds;
  const char* expected;
};

class LocalTimeTest : public testing::TestWithParam<Case> {};

TEST_P(LocalTimeTest, FormatsWithColonOffset) {
  const Case& c = GetParam();
  ZoneGuard zone(c.zone);
  EXPECT_EQ(base::format_local_time(at(c.unix_seconds)), c.expected);
}

// 2026-03-29 01:00:00 UTC is the start of summer time in Berlin (02:00 CET becomes 03:00 CEST);
// 2026-10-25 01:00:00 UTC its end (03:00 CEST becomes 02:00 CET, so 02:xx happens twice).
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    testing::Values(Case{"UTC", 0, "1970-01-01 00:00:00+00:00"},
                    Case{"Europe/Berlin", 1797362112, "2026-12-15 20:15:12+01:00"},
                    Case{"Europe/Berlin", 1774745999, "2026-03-29 01:59:59+01:00"},
                    Case{"Europe/Berlin", 1774746000, "2026-03-29 03:00:00+02:00"},
                    Case{"Europe/Berlin", 1792889999, "2026-10-25 02:59:59+02:00"},
                    Case{"Europe/Berlin", 1792890000, "2026-10-25 02:00:00+01:00"},
                    // Negative offsets with minutes keep the sign on the whole offset.
                    Case{"America/St_Johns", 1797362112, "2026-12-15 15:45:12-03:30"},
                    Case{"Asia/Kolkata", 1797362112, "2026-12-16 00:45:12+05:30"}));

TEST(LocalTime, DropsFractionsTowardsTheEarlierSecond) {
  ZoneGuard zone("UTC");
  const auto before_epoch = system_clock::time_point(std::chrono::milliseconds(-1));
  EXPECT_EQ(base::format_local_time(before_epoch), "1969-12-31 23:59:59+00:00");
  const auto late = at(1797362112) + std::chrono::milliseconds(999);
  EXPECT_EQ(base::format_local_time(late), "2026-12-15 19:15:12+00:00");
}

}  // namespace
