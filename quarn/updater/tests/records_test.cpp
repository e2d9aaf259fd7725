/*
 * Pins down the exact texts and rules of the update records: JSON output byte for byte, strict
 * reading, timestamps, the slot that holds the current download, and version ordering. The cases
 * build their values in memory and touch neither disk nor network, so the file path in the sample
 * record need not exist.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quarn/updater/semver.h"
#include "quarn/updater/update_records.h"

namespace quarn::updater {
namespace {

// Filled by position, so the order of the struct's fields matters here.
DownloadedUpdateInfo full() {
  return {true, "0.12.0", "/tmp/u/update_0.12.0.exe", 1234, "2026-01-02T03:04:05+00:00",
          "Update downloaded and ready for installation"};
}

TEST(DownloadedUpdateInfo, WritesEveryKeyInOrderBothForms) {
  // Absent values must be written as null, not left out.
  auto none = nothing_downloaded("0.11.1", "No update downloaded");
  EXPECT_EQ(to_compact_json(none),
            R"({"available":false,"version":"0.11.1","file_path":null,"file_size":null,"download_time":null,"message":"No update downloaded"})");
  EXPECT_EQ(to_pretty_json(none), "{\n  \"available\": false,\n  \"version\": \"0.11.1\",\n  \"file_path\": null,\n"
                                  "  \"file_size\": null,\n  \"download_time\": null,\n"
                                  "  \"message\": \"No update downloaded\"\n}");
  auto big = full();
  // The largest 64-bit value does not fit a signed integer or a double exactly, so writing and
  // reading it back shows that neither is used on the way.
  big.file_size = std::numeric_limits<std::uint64_t>::max();
  EXPECT_NE(to_compact_json(big).find("\"file_size\":18446744073709551615,"), std::string::npos);
  auto back = read_downloaded_update_info(to_pretty_json(big));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, big);
}

TEST(DownloadedUpdateInfo, ReadsByTheStrictRules) {
  struct Case {
    const char* text;
    bool reads;
    const char* error_part;
  };
  // Optional keys may be missing or null and unknown keys are ignored. A missing or repeated
  // required key fails with its name in the message; a wrong type, a negative size or text that is
  // not JSON fails with its line.
  const Case cases[] = {
      {R"({"available":true,"version":"1.0.0","message":"m"})", true, ""},
      {R"({"available":true,"version":"1.0.0","file_path":null,"file_size":null,"message":"m"})", true, ""},
      {R"({"available":true,"version":"1.0.0","message":"m","extra":[1,{"x":2}]})", true, ""},
      {R"({"available":true,"version":"1.0.0"})", false, "message"},
      {R"({"available":true,"version":"1.0.0","message":"m","version":"2.0.0"})", false, "version"},
      {R"({"available":"yes","version":"1.0.0","message":"m"})", false, "line 1"},
      {R"({"available":true,"version":"1.0.0","file_size":-1,"message":"m"})", false, "line 1"},
      {R"(not json)", false, "line 1"},
  };
  for (const auto& c : cases) {
    auto r = read_downloaded_update_info(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (!r) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
  auto partial = read_downloaded_update_info(R"({"available":true,"version":"1.0.0","file_path":"/x","message":"m"})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->file_path, "/x");
  // A missing key reads as no value, not as 0 or an empty text.
  EXPECT_FALSE(partial->file_size);
  EXPECT_FALSE(partial->download_time);
}

TEST(UpdateCheckResult, KeysSortedAndNullWithoutUpdate) {
  // Here the keys are in alphabetical order, unlike the download record, which keeps its field
  // order.
  EXPECT_EQ(update_check_result("0.11.1", "0.11.1", std::nullopt).dump(),
            R"({"currentVersion":"0.11.1","latestVersion":"0.11.1","updateAvailable":false,"updateInfo":null})");
  // Empty notes still produce an update object, with "notes" as an empty string rather than null.
  EXPECT_EQ(update_check_result("0.11.1", "0.12.0", "").dump(),
            R"({"currentVersion":"0.11.1","latestVersion":"0.12.0","updateAvailable":true,"updateInfo":{"notes":"","version":"0.12.0"}})");
}

TEST(DownloadTime, Rfc3339WithTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  EXPECT_EQ(rfc3339_utc(base), "2026-03-04T05:06:07+00:00");
  // The fraction grows in groups of three digits: 120 ms gives ".120", not ".12", and a whole
  // second has no fraction at all.
  EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2026-03-04T05:06:07.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds{1}), "2026-03-04T05:06:07.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds{5}), "2026-03-04T05:06:07.000000005+00:00");
}

TEST(DownloadedUpdateSlot, EmptiesOnlyTheRecordItWasGiven) {
  DownloadedUpdateSlot slot;
  EXPECT_FALSE(slot.read());
  auto a = full();
  slot.set(a);
  auto newer = a;
  newer.version = "0.13.0";
  slot.set(newer);
  // Emptying compares the stored record with the one given, so code finishing with an old download
  // cannot discard a newer one.
  EXPECT_FALSE(slot.empty_if(a)) << "a newer record stored meanwhile stays";
  EXPECT_EQ(slot.read()->version, "0.13.0");
  EXPECT_TRUE(slot.empty_if(newer));
  EXPECT_FALSE(slot.read());
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
  // The texts with slashes matter because a parsed version may become part of a file name.
  for (const char* bad : {"12", "1.2", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "v1.2.3", "1.2.3.4", "1.2.x",
                          "1.2.3-a..b", "../1.2.3", "1.2.3/x", ""}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // Checking neighbours is enough for a consistent order. The pairs cover a shorter list before a
  // longer, a number before a word, 2 before 11, and a release after its pre-releases but before
  // the same version with build metadata.
  const char* ordered[] = {"0.9.0",       "0.11.1-alpha", "0.11.1-alpha.1", "0.11.1-alpha.beta", "0.11.1-beta.2",
                           "0.11.1-beta.11", "0.11.1-rc.1", "0.11.1",          "0.11.1+build.1",    "0.12.0",
                           "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(a->to_string(), ordered[i]);
  }
  // Build metadata takes part in equality.
  EXPECT_NE(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

}  // namespace
}  // namespace quarn::updater
