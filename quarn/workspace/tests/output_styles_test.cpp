/*
 * Exercises saving, listing, deleting and first-time installation of markdown style files against
 * a temporary home and resources folder. The functions under test receive those folders as
 * arguments, so the real home folder is not consulted. Results are checked both through the
 * returned values and by looking at the files themselves. One test also needs a listing that fails
 * halfway, which a replacement of the C library's readdir provides; its switch is shared by the
 * whole process and must be off again when that test ends.
 */
#include "quarn/workspace/output_styles.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarn/workspace/tests/test_tree.h"

// While set, the system's readdir fails with EIO. Defined in this test program, it stands in for
// the C library's for every caller, std::filesystem's listings included.
static std::atomic<bool> g_readdir_fails{false};

// RTLD_NEXT finds the definition that comes after this program's own, which is the C library's;
// looking the name up in the default order would find this function again and recurse. The static
// keeps the pointer after the first call.
extern "C" dirent* readdir(DIR* dir) {
  static const auto real = reinterpret_cast<dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  if (g_readdir_fails) {
    // readdir returns null both at the end of a folder and on an error, and only errno tells them
    // apart, so it has to be set here.
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

namespace workspace {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Sorted because a folder is listed in no particular order; the expected lists in the tests are
// therefore written in sorted order.
std::vector<std::string> names_of(const std::vector<ConfigFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  std::sort(out.begin(), out.end());
  return out;
}

class OutputStyles : public ::testing::Test {
 protected:
  // Must be declared first: the folders below are made inside it, and it is destroyed after them.
  testing::TempTree tree_;
  fs::path home_ = tree_.mkdir("home");
  fs::path resources_ = tree_.mkdir("resources");
  fs::path styles_ = home_ / ".claude/output-styles";

  // Writes a file of the tree, with the folders it needs.
  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(tree_.path(relative)).parent_path());
    tree_.write(relative, bytes);
  }
};

TEST_F(OutputStyles, SaveListAndDeleteRoundTrip) {
  EXPECT_TRUE(output_styles_in(home_)->empty());  // no folder yet: an empty list, nothing made
  EXPECT_FALSE(fs::exists(styles_));

  ASSERT_TRUE(save_output_style_in(home_, "brief.md", "# Brief\nshort ünïcode\n"));
  // The second save under the same name must replace the content; the listing below expects the
  // later text.
  ASSERT_TRUE(save_output_style_in(home_, "brief.md", "# Brief\nreplaced\n"));
  ASSERT_TRUE(save_output_style_in(home_, "other.md", ""));
  put("home/.claude/output-styles/notes.txt", "not markdown");
  // The extension is matched with case, so "UPPER.MD" is left out just like the text file.
  put("home/.claude/output-styles/UPPER.MD", "not counted either");

  auto listed = output_styles_in(home_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"brief.md", "other.md"}));
  for (const auto& f : *listed)
    if (f.name == "brief.md") {
      EXPECT_EQ(f.content, "# Brief\nreplaced\n");
    }

  ASSERT_TRUE(delete_output_style_in(home_, "brief.md"));
  ASSERT_TRUE(delete_output_style_in(home_, "brief.md"));  // gone already: still success
  EXPECT_EQ(names_of(*output_styles_in(home_)), std::vector<std::string>{"other.md"});
}

// Saving and deleting must refuse the same names: paths with a folder part, the dot names, the
// empty name, and names without a proper ".md" ending. ".md" alone is refused too, as it has
// nothing before the extension.
TEST_F(OutputStyles, NamesThatLeaveTheFolderAreRefused) {
  put("home/outside.md", "keep");
  tree_.mkdir("home/.claude/output-styles");
  // The last name is built with an explicit length of 6, since a plain literal would end at its
  // zero byte and become just "a".
  const std::string names[] = {"../outside.md", "../../x.md", "/tmp/abs.md", "sub/x.md", "..", ".", "",
                               "no-extension", "style.txt", ".md", std::string("a\0b.md", 6)};
  for (const auto& name : names) {
    auto saved = save_output_style_in(home_, name, "overwritten");
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().message, "Invalid output style name: " + name);
    EXPECT_FALSE(delete_output_style_in(home_, name)) << name;
  }
  EXPECT_EQ(slurp((home_ / "outside.md").string()), "keep");
  EXPECT_FALSE(fs::exists("/tmp/abs.md"));
}

// Inside an existing folder, one bad entry costs only itself: "latin1.md" is not valid UTF-8 and
// "folder.md" is a folder, yet the listing still succeeds with "good.md".
TEST_F(OutputStyles, ListingSkipsWhatCannotBeReadAndKeepsTheRest) {
  put("home/.claude/output-styles/good.md", "fine");
  put("home/.claude/output-styles/latin1.md", "caf\xE9");
  tree_.mkdir("home/.claude/output-styles/folder.md");
  auto listed = output_styles_in(home_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"good.md"});

  // read_config_files reports a missing folder as an error, whereas output_styles_in turns the
  // same situation into an empty list.
  auto missing = read_config_files(tree_.path("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to read configs directory: No such file or directory"));
}

TEST_F(OutputStyles, AListingThatBreaksOffFailsWhole) {
  // The folder's only entry is a pipe; once the listing has opened it, every further step of the
  // listing fails (EIO, as from a disk failing under the folder), so it breaks off after that entry.
  const fs::path folder = tree_.mkdir("home/.claude/output-styles");
  const fs::path pipe = folder / "piped.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The order of steps makes the timing certain. Opening a pipe for writing waits for a reader, so
  // the flag goes up only after the listing has reached the entry. The reader sees the end of the
  // data only once this thread closes its end, which happens after the flag is set, so the next
  // readdir call is sure to fail.
  std::thread writer([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the listing to open it
    g_readdir_fails = true;
    if (fd >= 0) {
      (void)!::write(fd, "# Piped\n", 8);
      ::close(fd);
    }
  });
  auto listed = output_styles_in(home_);
  // Joined before the flag is cleared, so the writer cannot raise it again afterwards, and before
  // the assertion, whose early return would destroy a thread still joinable and end the program.
  writer.join();
  g_readdir_fails = false;
  // The message is evaluated only when the assertion fails, that is when a list exists, so reading
  // its size is valid there.
  ASSERT_FALSE(listed) << "a partial list of " << listed->size();
  EXPECT_EQ(listed.error().message, "Failed to read entry: Input/output error (os error 5)");
}

TEST_F(OutputStyles, SamplesAreCopiedOnceAndNeverOverAUsersFile) {
  put("resources/configs/concise.md", "sample concise");
  put("resources/configs/teacher.md", "sample teacher");
  put("resources/configs/readme.txt", "not a style");
  put("home/.claude/output-styles/concise.md", "the user's own");

  // The existing "concise.md" does not stop the copy: it keeps its content while "teacher.md" is
  // still added.
  ASSERT_TRUE(copy_sample_output_styles_in(home_, resources_));
  EXPECT_EQ(slurp((styles_ / "concise.md").string()), "the user's own");
  EXPECT_EQ(slurp((styles_ / "teacher.md").string()), "sample teacher");
  EXPECT_FALSE(fs::exists(styles_ / "readme.txt"));
  EXPECT_TRUE(fs::exists(home_ / ".tarvel/output-styles-initialized"));

  // Once marked, a deleted sample stays deleted, even without any resources.
  fs::remove(styles_ / "teacher.md");
  // With the source folder gone, the next call can succeed only if the marker is checked before
  // the resources.
  fs::remove_all(resources_ / "configs");
  ASSERT_TRUE(copy_sample_output_styles_in(home_, resources_));
  EXPECT_FALSE(fs::exists(styles_ / "teacher.md"));

  // Without the marker and without resources the installation fails and marks nothing.
  fs::remove(home_ / ".tarvel/output-styles-initialized");
  auto failed = copy_sample_output_styles_in(home_, resources_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Source configs directory not found: " + (resources_ / "configs").string());
  EXPECT_FALSE(fs::exists(home_ / ".tarvel/output-styles-initialized"));
}

TEST_F(OutputStyles, ConfigurationFilesComeFromTheResourcesOrTheDevelopmentFolder) {
  put("dev/configs/dev.md", "from the source tree");
  const fs::path dev = tree_.path("dev/configs");
  // The resources folder has no "configs" yet, so the second argument is used.
  auto fallback = custom_config_files_in(resources_, dev);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(names_of(*fallback), std::vector<std::string>{"dev.md"});

  put("resources/configs/shipped.md", "shipped");
  // Once the resources have "configs", it is used alone; "dev.md" is not merged into the list.
  EXPECT_EQ(names_of(*custom_config_files_in(resources_, dev)), std::vector<std::string>{"shipped.md"});

  fs::remove_all(resources_ / "configs");
  EXPECT_EQ(custom_config_files_in(resources_, std::nullopt).error().message, "configs directory not found");
  // The cause "no home" does not appear in the message, unlike in the last-project functions,
  // which append it.
  EXPECT_EQ(output_styles_in(base::fail("no home")).error().message, "Failed to get home directory");
}

}  // namespace
}  // namespace workspace
