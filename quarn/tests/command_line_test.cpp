/*
 * Checks how start arguments are sorted into preview addresses and deep links, and how deep links
 * are shortened before they are logged. The address tests need real files and a known working
 * directory, which a fixture sets up and removes. The deep link tests work on plain strings and
 * need neither.
 */
#include "quarn/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quarn {
namespace {

namespace fs = std::filesystem;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because relative arguments resolve against the real working directory; with a
    // linked temporary folder the expected addresses would otherwise differ.
    dir_ = fs::canonical(fs::temp_directory_path()) / ("quarn-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "a folder");
    std::ofstream(dir_ / "notes with space.txt") << "x";
    std::ofstream(dir_ / "ümlaut#1.md") << "x";
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before deleting it, or later tests would run in a directory that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_;
};

TEST_F(CommandLineTest, AddressesAndExistingPathsBecomeUrlsInOrder) {
  const std::string d = dir_.string();
  const std::vector<std::string> args = {
      "/usr/bin/quarn", "-", "--automation", "", "http://", "https://", "HTTP://example.com",
      "https://example.com/a?b=1", "notes with space.txt", "./a folder", d + "/ümlaut#1.md",
      d + "/missing.txt", "quarn://link?token=x",
  };
  const auto urls = preview_urls_from_arguments(args);
  // Paths become absolute and are escaped by UTF-8 byte: a space is %20, "ü" is %C3%BC and "#" is
  // %23, which would otherwise start a fragment. Slashes stay.
  const std::vector<std::string> expected = {
      "http://", "https://", "https://example.com/a?b=1", "file://" + d + "/notes%20with%20space.txt",
      "file://" + d + "/a%20folder", "file://" + d + "/%C3%BCmlaut%231.md",
  };
  EXPECT_EQ(urls, expected);
  for (const auto& u : urls)
    if (u.starts_with("file:")) {
      EXPECT_TRUE(u.starts_with("file:///")) << u;
      EXPECT_FALSE(u.starts_with("file:////")) << u;
    }
}

TEST_F(CommandLineTest, OnlyTheProgramPathMeansNoUrls) {
  EXPECT_TRUE(preview_urls_from_arguments({"/usr/bin/quarn"}).empty());
  // Even the program path may be absent, so skipping it must not run past the end.
  EXPECT_TRUE(preview_urls_from_arguments({}).empty());
}

TEST(DeepLinks, TheSchemeIsMatchedExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"quarn://", true},       {"quarn://a", true},     {"QUARN://a", false},
      {"quarn:/a", false},      {"quarn:", false},       {"xquarn://a", false},
      {"/path/quarn://", false}, {"quarnx://a", false},
  };
  for (const auto& [arg, expected] : cases) EXPECT_EQ(is_deep_link(arg), expected) << arg;
}

TEST(DeepLinks, QueriesAndFragmentsNeverReachALogLine) {
  EXPECT_EQ(redact_deep_link("quarn://korb-auth/callback?code=abc&state=x"), "quarn://korb-auth/callback?…");
  // A fragment is cut like a query and gets the same "?…" mark.
  EXPECT_EQ(redact_deep_link("quarn://getapikey/#token"), "quarn://getapikey/?…");
  EXPECT_EQ(redact_deep_link("quarn://a"), "quarn://a");
  EXPECT_EQ(redact_deep_link("https://example.com/?q=1"), "https://example.com/?q=1");
  EXPECT_EQ(debug_argument_list({"/usr/bin/quarn", "quarn://a?secret=1", "say \"hi\""}),
            "[\"/usr/bin/quarn\", \"quarn://a?…\", \"say \\\"hi\\\"\"]");
}

}  // namespace
}  // namespace quarn
