#include "quarn/framework/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace framework {
namespace {

namespace fs = std::filesystem;

TEST(ResourceDir, AnInstalledTreeHasItsResourcesInLibElseTheyLieBesideTheProgram) {
  char pattern[] = "/tmp/quarn-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  struct Case {
    const char* exe;
    const char* folder;  // made before the look-up, "" for none
    const char* expected;
  };
  const Case cases[] = {
      {"installed/bin/quarn", "installed/lib/quarn", "installed/lib/quarn"},
      // The folder is named after the program itself.
      {"installed/bin/quarn_test_page", "", "installed/bin"},
      {"bare/bin/quarn", "", "bare/bin"},
      // A build tree: the program's own folder, even with a lib/quarn above it.
      {"build/quarn/quarn", "build/lib/quarn", "build/quarn"},
      {"flat/quarn", "lib/quarn", "flat"},
  };
  for (const auto& c : cases) {
    if (*c.folder != '\0') fs::create_directories(root / c.folder);
    EXPECT_EQ(resource_dir_of(root / c.exe), root / c.expected) << c.exe;
  }
  fs::remove_all(root);
}

// QUARN_RESOURCE_DIR, when it is an absolute path, is the resource folder; otherwise the
// program's place decides.
TEST(ResourceDir, AnAbsoluteQuarnResourceDirTakesThePlaceOfTheProgramsOwn) {
  const auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  const fs::path own = resource_dir_of(*exe);
  struct Case {
    std::optional<const char*> value;
    fs::path expected;
  };
  const Case cases[] = {
      {"/srv/quarn/lib/quarn", "/srv/quarn/lib/quarn"},
      {"relative/lib/quarn", own},
      {"", own},
      {std::nullopt, own},
  };
  const char* before = std::getenv("QUARN_RESOURCE_DIR");
  const std::optional<std::string> kept = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QUARN_RESOURCE_DIR", *c.value, 1);
    } else {
      ::unsetenv("QUARN_RESOURCE_DIR");
    }
    EXPECT_EQ(PathResolver("dev.quarn.test").resource().value_or(fs::path()), c.expected) << c.value.value_or("(unset)");
  }
  if (kept) {
    ::setenv("QUARN_RESOURCE_DIR", kept->c_str(), 1);
  } else {
    ::unsetenv("QUARN_RESOURCE_DIR");
  }
}

}  // namespace
}  // namespace framework
