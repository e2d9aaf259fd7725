/*
 * Checks the store of the last project through the two functions that take the data folder as a
 * result value, so no running application is needed. Each test starts from a fresh temporary tree
 * without a data folder, then compares the value read back, the bytes on disk or the exact error
 * text. System failures are produced for real, by putting a folder where the file belongs or a
 * file where a folder belongs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarn/workspace/tests/test_tree.h"
#include "quarn/workspace/workspace_commands.h"

namespace workspace {
namespace {

using testing::shell_quote;
using testing::sh;
using testing::slurp;

class LastProject : public ::testing::Test {
 protected:
  testing::TempTree tree_;
  // The data folder does not exist yet: the first save makes it, with its parents.
  std::filesystem::path data_ = tree_.path("share/dev.quarn.test");
  // Built from data_, which is built from tree_, so the three members must stay declared in this
  // order.
  std::string file_ = (data_ / "last-project-storage.txt").string();
};

TEST_F(LastProject, RoundTripStoresThePathAlone) {
  ASSERT_TRUE(get_last_project_in(data_));
  // The outer result succeeds while the inner value is empty: a store that was never written is
  // not an error.
  EXPECT_EQ(*get_last_project_in(data_), std::nullopt);

  const std::string project = "/home/someone/Projects/a longer name/ünïcode";
  ASSERT_TRUE(save_last_project_in(data_, project));
  EXPECT_EQ(slurp(file_), project);  // no line end, no byte-order mark
  EXPECT_EQ(get_last_project_in(data_)->value_or(""), project);

  // A shorter path over a longer one leaves only the shorter one.
  ASSERT_TRUE(save_last_project_in(data_, "/p"));
  // The size comes from the shell, independently of slurp: "/p" is 2 bytes, so no tail of the
  // longer path is left.
  EXPECT_EQ(sh("stat -c %s " + shell_quote(file_)), "2");
  EXPECT_EQ(get_last_project_in(data_)->value_or(""), "/p");
}

TEST_F(LastProject, EmptyNeverOverwrites) {
  ASSERT_TRUE(save_last_project_in(data_, "/kept"));
  ASSERT_TRUE(save_last_project_in(data_, ""));
  EXPECT_EQ(slurp(file_), "/kept");
  // Not even an unresolvable data folder matters for an empty value.
  EXPECT_TRUE(save_last_project_in(base::fail("no home"), ""));
}

TEST_F(LastProject, ReadingTrimsAndTreatsBlankAsNone) {
  // TempTree::write makes no folders, so the data folder has to exist before the cases run.
  std::filesystem::create_directories(data_);
  const struct {
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"/a/b\n", "/a/b"},
      {"  /a/b  \r\n", "/a/b"},
      {"\xe3\x80\x80/wide\xe3\x80\x80", "/wide"},  // ideographic spaces are white space too
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    tree_.write("share/dev.quarn.test/last-project-storage.txt", c.content);
    auto got = get_last_project_in(data_);
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(*got, c.expected) << c.content;
  }
}

TEST_F(LastProject, Failures) {
  std::filesystem::create_directories(data_);
  // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the content is
  // refused, not repaired.
  tree_.write("share/dev.quarn.test/last-project-storage.txt", "/caf\xe9");
  auto not_utf8 = get_last_project_in(data_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message, "Failed to read last project: stream did not contain valid UTF-8");

  std::filesystem::remove(file_);
  // A folder under the file's name passes the stat check, so the failure comes later, and the
  // message says "read" rather than "open".
  std::filesystem::create_directory(file_);
  auto folder = get_last_project_in(data_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Failed to read last project: Is a directory (os error 21)");
  auto save_over_folder = save_last_project_in(data_, "/x");
  ASSERT_FALSE(save_over_folder);
  EXPECT_EQ(save_over_folder.error().message, "Failed to save last project: Is a directory (os error 21)");

  auto unresolved = get_last_project_in(base::fail("$HOME is not set"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message, "Failed to get app data dir: $HOME is not set");
  // The path must not be empty here, because an empty one returns success before the data folder
  // is looked at.
  auto unresolved_save = save_last_project_in(base::fail("$HOME is not set"), "/x");
  ASSERT_FALSE(unresolved_save);
  EXPECT_EQ(unresolved_save.error().message, "Failed to get app data dir: $HOME is not set");

  // A file where the data folder should be.
  const std::filesystem::path blocked = tree_.write("blocked", "x");
  auto cannot_create = save_last_project_in(blocked / "app", "/x");
  ASSERT_FALSE(cannot_create);
  EXPECT_EQ(cannot_create.error().message, "Failed to create directory: Not a directory (os error 20)");
}

}  // namespace
}  // namespace workspace
