/*
 * Covers agents that come as release binaries: comparing versions, naming the asset for a
 * platform, and a descriptor working on folders laid out as install folder, version, binary. The
 * descriptor tests build that layout by hand and drive the descriptor's asynchronous operations
 * with run(). The descriptor looks at the disk on each call, so one object is used while folders
 * and files appear under it. Local mode answers from the disk alone; with it off, the unreachable
 * endpoints make every fetch fail.
 */
#include "quarn-server/agent_descriptors/github_release_binary.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarn-server/tests/test_support.h"

namespace quarn_server {
namespace {

using namespace quarn_server::testing;

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Parts compare as numbers, so 1.10 beats 1.9, and missing parts count as 0. A part that is not
  // wholly a number is 0 too: "2-beta" equals "0", and "1.0.0-rc1" equals "1.0.0". Only lowercase
  // leading v's are dropped, so "V1.2" reads as 0.2 and is lower than 1.2. 4294967296 no longer
  // fits 32 bits and also becomes 0.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},       {"1.10", "1.9", 1},      {"1.0.0-rc1", "1.0.0", 0}, {"vv1.2", "1.2", 0},
      {"V1.2", "1.2", -1},       {"v2.0", "2.0.0", 0},    {"tmp", "0.0.0", 0},       {"1..2", "1.0.2", 0},
      {"+3", "3", 0},            {"2-beta", "0", 0},      {"4294967295", "4294967294", 1},
      {"4294967296", "0", 0},    {"", "0", 0},            {"0.4.2", "v0.4.3", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row checks both directions and ties stay
    // 0.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(AssetNames, LinuxAndOthers) {
  using P = ProcessorFamily;
  using O = OperatingSystem;
  // Codex puts the version in the name without the tag's "v" and uses tar.gz on all three systems.
  // Opencode leaves the version out and uses tar.gz on Linux but zip on the other two.
  EXPECT_EQ(codex_release_asset_name("v0.16.0", P::X86_64, O::Linux), "codex-acp-0.16.0-x86_64-unknown-linux-gnu.tar.gz");
  EXPECT_EQ(codex_release_asset_name("v0.4.2", P::X86_64, O::Windows), "codex-acp-0.4.2-x86_64-pc-windows-msvc.tar.gz");
  EXPECT_EQ(codex_release_asset_name("0.4.2", P::Aarch64, O::MacOs), "codex-acp-0.4.2-aarch64-apple-darwin.tar.gz");
  EXPECT_EQ(opencode_release_asset_name("v1.0.0", P::X86_64, O::Linux), "opencode-linux-x64.tar.gz");
  EXPECT_EQ(opencode_release_asset_name("v1.0.0", P::X86_64, O::Windows), "opencode-windows-x64.zip");
  EXPECT_EQ(opencode_release_asset_name("v1.0.0", P::Aarch64, O::MacOs), "opencode-darwin-arm64.zip");
  // Holds only in a Linux build, so this test is tied to that platform.
  EXPECT_EQ(build_system(), O::Linux);
}

// The args and env are simple markers that get_command must hand back unchanged. `install_dir` is
// the parent of the version folders, not one of them.
GithubReleaseBinaryConfig config(const fs::path& install_dir, bool local_mode) {
  return GithubReleaseBinaryConfig{
      .owner = "zed-industries",
      .repo = "codex-acp",
      .args = {"--x"},
      .env = {{"A", "1"}},
      .id = "codex",
      .binary_name = "codex-acp",
      .install_dir = install_dir,
      .asset_name = codex_release_asset_name,
      .local_mode = local_mode,
      // Nothing listens here: a test that reached the network would fail loudly.
      .endpoints = {.api_base = "http://127.0.0.1:9", .download_base = "http://127.0.0.1:9"},
  };
}

// Sets the age outright, because folders made one right after the other may carry times too close
// to tell apart.
void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(GithubReleaseBinary, HighestInstalledVersion) {
  Scratch s;
  auto dir = s.root() / "codex";
  GithubReleaseBinaryDescriptor d(config(dir, true));
  EXPECT_EQ(d.latest_local_version(), std::nullopt);
  // "tmp" counts as version 0.0.0, so it is a candidate but loses to the real ones. The file 9.9.9
  // written next would win if files were counted.
  for (const char* v : {"v1.9.0", "1.10.0", "tmp"}) fs::create_directories(dir / v);
  s.write("codex/9.9.9", "a file is not a version");
  EXPECT_EQ(d.latest_local_version(), "1.10.0");

  Scratch t;
  auto equal = t.root() / "codex";
  // Both names mean version 2.0.0, so the folder's modification time breaks the tie: 10 seconds
  // old beats 100. Making v2.0 one second old then turns the answer round.
  fs::create_directories(equal / "v2.0");
  fs::create_directories(equal / "2.0.0");
  set_mtime(equal / "v2.0", 100);
  set_mtime(equal / "2.0.0", 10);
  GithubReleaseBinaryDescriptor e(config(equal, true));
  EXPECT_EQ(e.latest_local_version(), "2.0.0");
  set_mtime(equal / "v2.0", 1);
  EXPECT_EQ(e.latest_local_version(), "v2.0");
}

TEST(GithubReleaseBinary, CommandAndInstalledState) {
  Scratch s;
  auto dir = s.root() / "codex";
  GithubReleaseBinaryDescriptor d(config(dir, true));
  auto none = run(d.get_command());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, -32603);
  // The data is JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(none.error().data, R"("no installed version found")");
  // Having no version is an error for get_command but a plain "false" here.
  EXPECT_FALSE(run(d.is_installed()).value());

  fs::create_directories(dir / "v0.4.2");
  EXPECT_FALSE(run(d.is_installed()).value());  // a version folder without its binary
  // The command is formed from the version folder's name without looking for the binary;
  // is_installed is the call that checks the file.
  auto command = run(d.get_command());
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, (dir / "v0.4.2" / "codex-acp").string());
  EXPECT_EQ(command->args, std::vector<std::string>{"--x"});
  EXPECT_EQ(command->env, (EnvPairs{{"A", "1"}}));
  EXPECT_FALSE(command->cwd.has_value());

  s.write("codex/v0.4.2/codex-acp", "#!/bin/sh\n");
  EXPECT_TRUE(run(d.is_installed()).value());
}

TEST(GithubReleaseBinary, LocalModeNeverFetches) {
  Scratch s;
  auto dir = s.root() / "codex";
  GithubReleaseBinaryDescriptor d(config(dir, true));
  // With these endpoints a fetch would give an error, so a plain "false" shows that none was
  // tried.
  EXPECT_EQ(run(d.check_update()), base::Result<bool>(false));

  auto empty = run(d.install());
  ASSERT_FALSE(empty.has_value());
  // The doubled braces make fmt print a literal {version}, which the message shows to the user as
  // a placeholder.
  EXPECT_EQ(empty.error().data, nlohmann_json_string(fmt::format(
                                    "local mode enabled but no version found in {}. Please manually place the binary in "
                                    "{}/{{version}}/codex-acp",
                                    dir.string(), dir.string())));

  // An empty version folder moves install() on to its second failure: a version is found, but its
  // binary is not.
  fs::create_directories(dir / "v1.0.0");
  auto missing = run(d.install());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().data,
            nlohmann_json_string("local mode enabled but binary not found at: " + (dir / "v1.0.0/codex-acp").string()));

  s.write("codex/v1.0.0/codex-acp", "#!/bin/sh\n");
  EXPECT_TRUE(run(d.install()).has_value());
  EXPECT_TRUE(run(d.update()).has_value());
}

TEST(GithubReleaseBinary, UnreachableReleaseServerIsAnError) {
  Scratch s;
  GithubReleaseBinaryDescriptor d(config(s.root() / "codex", false));
  auto update = run(d.check_update());
  ASSERT_FALSE(update.has_value());
  // Only the start is compared, because the rest is the connection's own error text. The opening
  // quote is there because the data is a JSON string.
  EXPECT_TRUE(update.error().data.starts_with(R"("failed to fetch latest release: )")) << update.error().data;
  auto install = run(d.install());
  ASSERT_FALSE(install.has_value());
  // The failed install ends before the install folder is made, so no empty folder is left behind.
  EXPECT_FALSE(fs::exists(s.root() / "codex"));
}

}  // namespace
}  // namespace quarn_server
