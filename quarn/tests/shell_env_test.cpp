/*
 * Drives ShellEnvironment with a hand-moved clock and an in-memory environment, so expiry is
 * checked without sleeping. The object from make() calls back into its Fake, so a test changes the
 * Fake's fields and then looks at what capture() returns. The PATH lookup and the reading of the
 * real process environment are checked separately.
 */
#include "quarn/shell_env.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

using namespace std::chrono_literals;

struct Fake {
  std::chrono::steady_clock::time_point now{};
  int reads = 0;
  EnvSnapshot env{{"PATH", "/usr/bin"}, {"HOME", "/home/x"}};
  ShellEnvironment make() {
    // Both lambdas keep a pointer to this Fake, so it must outlive the ShellEnvironment made from
    // it.
    return ShellEnvironment([this] { return now; }, [this] { return ++reads, env; });
  }
};

TEST(ShellEnvironment, ASnapshotIsReusedForLessThan300Seconds) {
  Fake f;
  ShellEnvironment s = f.make();
  const auto first = s.capture();
  const int reads_after_first = f.reads;
  f.env["PATH"] = "/changed";
  f.now += 299s;
  EXPECT_EQ(s.capture(), first);
  EXPECT_EQ(f.reads, reads_after_first);
  // 299 s + 1 s = 300 s after the first capture, the age at which a fresh read is due.
  f.now += 1s;
  EXPECT_EQ(s.capture().at("PATH"), "/changed");
  EXPECT_GT(f.reads, reads_after_first);
}

TEST(ShellEnvironment, WithoutPathTheProcessEnvironmentIsReturnedAllTheSame) {
  Fake f;
  f.env = {{"HOME", "/home/x"}};
  ShellEnvironment s = f.make();
  EXPECT_EQ(s.capture(), f.env);
}

TEST(ShellEnvironment, FindsPathInAnyLetterCase) {
  const std::pair<EnvSnapshot, std::optional<std::string>> cases[] = {
      {{{"PATH", "/a"}}, "/a"},
      {{{"Path", "/b"}}, "/b"},
      {{{"path", "/c"}, {"X", "y"}}, "/c"},
      {{{"PATHS", "/d"}, {"PAT", "/e"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [env, expected] : cases) EXPECT_EQ(find_path_variable(env), expected);
}

TEST(ShellEnvironment, TheProcessEnvironmentIsRead) {
  ::setenv("QUARN_SHELL_ENV_TEST", "a=b", 1);
  const auto env = current_process_environment();
  ASSERT_TRUE(env.contains("QUARN_SHELL_ENV_TEST"));
  EXPECT_EQ(env.at("QUARN_SHELL_ENV_TEST"), "a=b");
}

}  // namespace
}  // namespace quarn
