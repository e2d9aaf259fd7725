#include "quarn/framework/paths.h"

#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace framework
