/*
 * Checks how archive entries are turned into files and how a staged folder takes the place of an
 * install. Entry names are tested alone in a table; the Unpack tests then write real archives with
 * make_archive and run once for each of the two formats. UnpackError's stage tells an entry that
 * was refused from an archive that could not be read. The StagingFolder tests fill a staging
 * folder and either swap it in or let it go out of scope.
 */
#include "quarn-server/agent_descriptors/archive.h"

#include <gtest/gtest.h>

#include "quarn-server/tests/test_support.h"

namespace quarn_server {
namespace {

using namespace quarn_server::testing;

TEST(SafeEntryPath, Names) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;  // nothing: refused
  };
  // Backslashes separate parts just as slashes do, so "..\x" climbs. Any ".." part is refused even
  // where the path would stay inside, as in "a/..", while "..a" is an ordinary name. "." is
  // accepted and gives an empty path, which is different from a refusal.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a/./b.txt", "a/b.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a//b", "a/b"},
      {"dir/", "dir"},
      {".", ""},
      {"../../a.txt", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/..", std::nullopt},
      {"..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\server\\share", std::nullopt},
      {"C:\\x\\y.txt", std::nullopt},
      {"c:/x", std::nullopt},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) {
    auto got = safe_entry_path(c.name);
    if (c.expected) {
      // The message is only built when the assertion fails, so error() is never called on a result
      // that holds a path.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->generic_string(), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// GoogleTest makes a new fixture for each test and format, so every run starts with an empty
// scratch folder.
class Unpack : public ::testing::TestWithParam<Kind> {
 protected:
  ArchiveFormat format() const { return GetParam() == Kind::Zip ? ArchiveFormat::Zip : ArchiveFormat::TarGz; }
  fs::path archive(const std::vector<Entry>& entries) {
    auto path = scratch.root() / (GetParam() == Kind::Zip ? "a.zip" : "a.tar.gz");
    make_archive(path, GetParam(), entries);
    return path;
  }
  fs::path dest() {
    auto d = scratch.root() / "dest";
    fs::create_directories(d);
    return d;
  }
  Scratch scratch;
};

TEST_P(Unpack, WritesFilesFoldersAndInsideLinks) {
  // The link target is relative to the link's own folder: "bin/run.js" seen from pkg/ is
  // pkg/bin/run.js, which is why reading the link below gives that file's text.
  auto a = archive({{"pkg/", "", Entry::Dir},
                    {"pkg/bin/run.js", "console.log(1)"},
                    {"./pkg/empty.txt", ""},
                    {"pkg/link.js", "", Entry::Symlink, "bin/run.js"}});
  auto d = dest();
  auto done = unpack_archive(a, format(), d);
  ASSERT_TRUE(done.has_value()) << done.error().cause;
  EXPECT_EQ(read_file(d / "pkg/bin/run.js"), "console.log(1)");
  EXPECT_TRUE(fs::exists(d / "pkg/empty.txt"));
  EXPECT_EQ(read_file(d / "pkg/link.js"), "console.log(1)");
  // Execute bits travel with the entry: release binaries must stay runnable.
  EXPECT_NE(fs::status(d / "pkg/bin/run.js").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_P(Unpack, RefusesEntriesThatLeave) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // A link is judged from where it stands: for "a/l", the first ".." of "../../outside" reaches
  // the destination and the second leaves it. Writing through a link is refused even when its
  // target, like "real", lies inside.
  const Case cases[] = {
      {"climbing name", {{"ok.txt", "x"}, {"../evil.txt", "x"}}},
      {"absolute name", {{"/tmp/quarn-evil.txt", "x"}}},
      {"absolute link", {{"l", "", Entry::Symlink, "/etc"}}},
      {"link climbing out", {{"a/l", "", Entry::Symlink, "../../outside"}}},
      {"write through an inside link", {{"real/", "", Entry::Dir}, {"l", "", Entry::Symlink, "real"}, {"l/f.txt", "x"}}},
      {"link then write through it", {{"l", "", Entry::Symlink, ".."}, {"l/evil.txt", "x"}}},
      {"hard link out", {{"h", "", Entry::Hardlink, "../outside.txt"}}},
  };
  for (const auto& c : cases) {
    // ZIP has no hard links: the writer stores that entry as an empty file.
    if (GetParam() == Kind::Zip && c.entries.front().kind == Entry::Hardlink) continue;
    // A scratch folder per case, not the fixture's, so that files or links left by one case cannot
    // affect the next.
    Scratch s;
    auto path = s.root() / "a.bin";
    make_archive(path, GetParam(), c.entries);
    fs::create_directories(s.root() / "dest");
    // Sits beside dest, exactly where "../outside.txt" leads, so a write through the hard link
    // would change its text. Likewise "../evil.txt" and "l/evil.txt" would both land at the
    // evil.txt checked below.
    s.write("outside.txt", "keep");
    auto done = unpack_archive(path, format(), s.root() / "dest");
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().stage, UnpackError::Stage::Unsafe) << c.name << ": " << done.error().cause;
    EXPECT_FALSE(fs::exists(s.root() / "evil.txt")) << c.name;
    EXPECT_EQ(read_file(s.root() / "outside.txt"), "keep") << c.name;
  }
}

TEST_P(Unpack, NotAnArchiveFailsToOpenOrRead) {
  auto path = scratch.write("junk", "this is not an archive at all");
  auto done = unpack_archive(path, format(), dest());
  ASSERT_FALSE(done.has_value());
  // Either stage will do, since the format decides how early junk is noticed; a refusal as Unsafe
  // would be wrong.
  EXPECT_TRUE(done.error().stage == UnpackError::Stage::Open || done.error().stage == UnpackError::Stage::Entry);
}

// The lambda names the runs Zip and TarGz; without it they would be numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(Formats, Unpack, ::testing::Values(Kind::Zip, Kind::TarGz),
                         [](const auto& param_info) { return param_info.param == Kind::Zip ? "Zip" : "TarGz"; });

TEST(StagingFolder, ReplaceKeepsOldUntilNewIsInPlace) {
  Scratch s;
  auto target = s.root() / "agents/claude-code";
  s.write("agents/claude-code/old.txt", "old");
  {
    // The inner block ends the staging folder's life before the agents folder is listed, so the
    // listing also covers its clean-up.
    auto staging = StagingFolder::create(target.parent_path(), "claude-code");
    ASSERT_TRUE(staging.has_value());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // replace() runs.
    std::ofstream(staging->path() / "new.txt") << "new";
    auto replaced = staging->replace(target);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_TRUE(replaced->had_previous);
    EXPECT_TRUE(replaced->previous_removal_error.empty());
  }
  EXPECT_EQ(read_file(target / "new.txt"), "new");
  // The folder is swapped as a whole, not merged: files of the old install do not survive.
  EXPECT_FALSE(fs::exists(target / "old.txt"));
  // Nothing but the install is left in the agents folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"claude-code"});
}

TEST(StagingFolder, DroppedStagingLeavesInstallUntouched) {
  Scratch s;
  auto target = s.root() / "agents/x";
  s.write("agents/x/keep.txt", "keep");
  {
    auto staging = StagingFolder::create(target.parent_path(), "x");
    ASSERT_TRUE(staging.has_value());
    std::ofstream(staging->path() / "partial.txt") << "half";
  }
  EXPECT_EQ(read_file(target / "keep.txt"), "keep");
  // One entry, the install itself: without a replace() call the staging folder goes away together
  // with its half-written file.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quarn_server
