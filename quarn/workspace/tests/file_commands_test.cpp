/*
 * Checks the file commands against a real folder on disk, taking the shell tools stat, find and
 * base64 as the independent second opinion. Coroutine commands are started on the fixture's
 * runtime and waited for, so a test reads as a plain sequence of steps; the synchronous ones are
 * called directly. Failures are compared as whole messages, including the system's text and errno,
 * which makes the wording part of what is pinned. Steps within a test often build on the files
 * left by the ones before, so their order matters.
 */
#include "quarn/workspace/file_commands.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "quarn/framework/runtime.h"
#include "quarn/workspace/tests/test_tree.h"

namespace workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::shell_quote;
using testing::sh;
using testing::slurp;

// gtest builds a new fixture for each test, so runtime and folder are not shared between tests.
// Process-wide settings (umask, file size limit, signal handlers) are shared, and a test that
// changes one has to put it back.
class FileCommands : public ::testing::Test {
 protected:
  // Fixes the umask whatever shell started the tests: a plain create asks for 0666, and 0666
  // without 022 gives the 644 that the first test expects.
  void SetUp() override { ::umask(022); }

  // Blocks the test's thread until the coroutine has finished on the runtime's io context. An
  // exception thrown inside the coroutine comes out of get() here. It must not be called from a
  // thread that the coroutine needs in order to finish, or the wait would not end.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime_.io(), std::move(work), boost::asio::use_future).get();
  }

  // Both arguments are quoted, so a format with spaces such as "%a %s" reaches stat as one word.
  // The comparisons made with the answer count on sh giving the output without its final newline.
  std::string stat_format(const std::string& format, const std::string& path) {
    return sh("stat -c " + shell_quote(format) + " " + shell_quote(path));
  }

  // What get_file_stamp answers; a failure fails the test.
  std::optional<std::string> stamp(const std::string& path) {
    auto answer = run(get_file_stamp(runtime_, path));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. After a failure the caller gets nullopt, the same as for a path without a stamp, but
    // the test is already marked as failed.
    EXPECT_TRUE(answer) << path << ": " << answer.error().message;
    return answer.value_or(std::nullopt);
  }

  framework::Runtime runtime_{2, 2};
  testing::TempTree tree_;
};

// Everything in a folder but the test's own expectations: no temporary file may stay behind.
std::vector<std::string> find_names(const std::string& dir) {
  std::vector<std::string> names;
  // The depth limits leave out the folder itself and whatever lies deeper. The doubled backslash
  // leaves \n for find to interpret, which then prints one name per line, hidden ones included.
  const std::string out = sh("find " + shell_quote(dir) + " -mindepth 1 -maxdepth 1 -printf '%f\\n'");
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    names.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // The last name may come without a newline. Leaving the loop here is necessary: npos + 1 wraps
    // round to 0, and the split would start again from the beginning for ever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

TEST_F(FileCommands, WriteNeedsTheFolderAndCreateDirectoryMakesIt) {
  const std::string file = tree_.path("a/b/new.txt");
  // The parent folders do not exist yet, and the write must report that and not create them. The
  // same call succeeds further down, once create_directory has made both levels.
  auto first = run(write_file(runtime_, file, "text"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Failed to write file " + file + ": No such file or directory (os error 2)");

  ASSERT_TRUE(run(create_directory(runtime_, tree_.path("a/b"))));
  ASSERT_TRUE(run(write_file(runtime_, file, "text")));
  EXPECT_EQ(slurp(file), "text");
  // A new file gets the mode a plain create under the umask gives it.
  EXPECT_EQ(stat_format("%a", file), "644");
}

TEST_F(FileCommands, WriteReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
  const std::string file = tree_.write(".hidden", "a much longer old content\n");
  // 0751 is a mode that no plain create under the umask would give, so finding it again afterwards
  // proves that it was carried over from the old file.
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  ASSERT_TRUE(run(write_file(runtime_, file, "short")));
  EXPECT_EQ(slurp(file), "short");
  // Size 5 is the length of "short": nothing of the longer old text is left behind it.
  EXPECT_EQ(stat_format("%a %s", file), "751 5");
  EXPECT_THAT(find_names(tree_.path()), ElementsAre(".hidden"));

  ASSERT_TRUE(run(write_file(runtime_, file, "")));
  EXPECT_EQ(stat_format("%s", file), "0");
}

TEST_F(FileCommands, WriteThroughALinkReplacesItsTargetAndKeepsTheLink) {
  const std::string target = tree_.write("target.txt", "old");
  const std::string link = tree_.path("link.txt");
  // The link's target is relative, so it has to be resolved against the link's own folder and not
  // the working directory of the process.
  ASSERT_EQ(::symlink("target.txt", link.c_str()), 0);
  ASSERT_TRUE(run(write_file(runtime_, link, "new")));
  EXPECT_EQ(slurp(target), "new");
  // find does not follow links by default, so it prints the path only while the name is still a
  // link. If the link had been replaced by a regular file the output would be empty.
  EXPECT_EQ(sh("find " + shell_quote(link) + " -type l"), link);
}

// A replacement would be a new file: the file's other names would keep the old text, and a file of
// another owner would become the writer's. Such a file is written as itself.
TEST_F(FileCommands, WriteKeepsTheFileItselfForItsOtherNamesAndItsOwner) {
  // The old text is longer than the new one on purpose: a write into the same file that forgot to
  // cut it would leave a tail, and the size below would not be 3.
  const std::string file = tree_.write("linked.txt", "an old text, longer than the new one\n");
  const std::string other = tree_.path("other-name.txt");
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string inode = stat_format("%i", file);
  auto written = run(write_file(runtime_, file, "new"));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(slurp(other), "new");
  // Asked through the other name: same inode as before, still 2 links, mode 640 and 3 bytes. A
  // replacement by rename would have given the first name a new inode and left this one with the
  // old text and 1 link.
  EXPECT_EQ(stat_format("%i %h %a %s", other), inode + " 2 640 3");
  ASSERT_NE(*written, std::nullopt);
  EXPECT_EQ(stamp(other), *written);
  EXPECT_THAT(find_names(tree_.path()), UnorderedElementsAreArray(std::vector<std::string>{"linked.txt", "other-name.txt"}));

  // GTEST_SKIP returns from the test, so whatever needs no root has to stand above this line. The
  // checks already made still count if they failed.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to be made";
  const std::string theirs = tree_.write("theirs.txt", "old");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // Group write is the telling bit: a file newly created under the umask 022 would come out as
  // 644, so 664 below shows that the mode was kept along with the owner.
  ASSERT_EQ(::chmod(theirs.c_str(), 0664), 0);
  ASSERT_TRUE(run(write_file(runtime_, theirs, "new")));
  EXPECT_EQ(slurp(theirs), "new");
  EXPECT_EQ(stat_format("%u %g %a", theirs), "65534 65534 664");
}

TEST_F(FileCommands, FailedWriteLeavesTheOldContentWhole) {
  const std::string file = tree_.write("keep.txt", "hello");
  // A file size limit makes the write fail part way, as a full disk would.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, whose default action ends the process. Ignored, the write
  // call fails with EFBIG (27) instead, which is the error expected below.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers just the soft limit. The hard limit stays as it was, so the old value can be set again
  // without privileges. With 16 bytes allowed and 4096 to write, the failure comes during the
  // write and not when the file is opened.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = run(write_file(runtime_, file, std::string(4096, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit is lifted before the default action returns, so no write in between can end the
  // process. Both are restored ahead of the assertions, because a failing ASSERT leaves the test
  // at once and would pass the limit on to later tests.
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to write file " + file + ": File too large (os error 27)");
  EXPECT_EQ(slurp(file), "hello");
  // The half-written data must be gone as well, not just kept out of the old file.
  EXPECT_THAT(find_names(tree_.path()), ElementsAre("keep.txt"));
}

TEST_F(FileCommands, WriteOverAFolderFails) {
  const std::string dir = tree_.mkdir("folder");
  auto result = run(write_file(runtime_, dir, "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to write file " + dir + ": Is a directory (os error 21)");
}

TEST_F(FileCommands, ReadFileIsStrictUtf8AndBase64TakesAnyBytes) {
  // Byte e9 opens a three-byte sequence in UTF-8, but a space follows it, so the text is invalid
  // from there on.
  const std::string latin1 = tree_.write("latin1.txt", "caf\xe9 \xfc\xff");
  auto text = run(read_file(runtime_, latin1));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Failed to read file " + latin1 + ": stream did not contain valid UTF-8");

  std::string all_bytes;
  // The counter is an int because a char cannot reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  // 256 + 256 + 1 = 513 bytes, divisible by 3, so the encoding has 684 characters and no padding.
  // The 7 bytes of the Latin-1 file give 12 characters, the last two of them "=".
  const std::string binary = tree_.write("binary.bin", all_bytes + all_bytes + "x");
  const std::string empty = tree_.write("empty", "");
  for (const std::string& f : {latin1, binary, empty}) {
    auto b64 = read_file_as_base64(f);
    ASSERT_TRUE(b64) << f;
    // -w0 stops base64 from breaking its output into lines, which the command under test does not
    // do either.
    EXPECT_EQ(*b64, sh("base64 -w0 " + shell_quote(f))) << f;
  }
  EXPECT_EQ(*read_file_as_base64(empty), "");

  auto missing = read_file_as_base64(tree_.path("missing"));
  ASSERT_FALSE(missing);
  // Unlike the message of read_file, this one does not name the path.
  EXPECT_EQ(missing.error().message, "Failed to read file: No such file or directory (os error 2)");
}

TEST_F(FileCommands, ReadFileKeepsAByteOrderMark) {
  const std::string file = tree_.write("bom.txt", "\xef\xbb\xbfhi\r\n");
  auto text = run(read_file(runtime_, file));
  ASSERT_TRUE(text);
  // The mark and the CRLF come back byte for byte, so writing the text again would not alter the
  // file.
  EXPECT_EQ(*text, "\xef\xbb\xbfhi\r\n");

  auto folder = run(read_file(runtime_, tree_.path()));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Failed to read file " + tree_.path() + ": Is a directory (os error 21)");
}

TEST_F(FileCommands, FileExistsFollowsLinksAndNeverFails) {
  const std::string file = tree_.write("f", "x");
  const std::string dir = tree_.mkdir("d");
  const std::string broken = tree_.path("broken");
  ASSERT_EQ(::symlink("nowhere", broken.c_str()), 0);
  const std::string good_link = tree_.path("good");
  ASSERT_EQ(::symlink("d", good_link.c_str()), 0);
  const struct {
    std::string path;
    // What exists is the end of the link: one to a folder counts, one to nowhere does not. A path
    // below a regular file fails with "not a directory" in the system, and that too is answered
    // with a plain false.
    bool expected;
  } cases[] = {{file, true}, {dir, true}, {good_link, true}, {broken, false}, {"", false},
               {tree_.path("f/below-a-file"), false}};
  for (const auto& c : cases) EXPECT_EQ(run(file_exists(runtime_, c.path)), c.expected) << c.path;
}

TEST_F(FileCommands, MetadataMatchesStat) {
  const std::string file = tree_.write("f", std::string(1234, 'a'));
  // 999 ms after a full second: the fraction is cut off, not rounded.
  const struct timespec times[2] = {{1700000000, 999000000}, {1700000000, 999000000}};
  // Sets access and modification time together. Rounding would turn 1700000000.999 into
  // 1700000001; the expected second is 1700000000.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto meta = run(get_file_metadata(runtime_, file));
  ASSERT_TRUE(meta);
  EXPECT_EQ(std::to_string(meta->mtime) + " " + std::to_string(meta->size), stat_format("%Y %s", file));
  EXPECT_EQ(meta->mtime, 1700000000);
  EXPECT_TRUE(meta->is_file);
  EXPECT_FALSE(meta->is_dir);
  EXPECT_EQ(base::json::write_record(*meta), R"({"mtime":1700000000,"size":1234,"is_file":true,"is_dir":false})");

  const std::string dir = tree_.mkdir("d");
  auto dmeta = run(get_file_metadata(runtime_, dir));
  ASSERT_TRUE(dmeta);
  EXPECT_TRUE(dmeta->is_dir);
  EXPECT_FALSE(dmeta->is_file);
  // A folder's size is reported as 0, whatever number the file system keeps for it.
  EXPECT_EQ(dmeta->size, 0u);

  const struct timespec old_times[2] = {{-10, 0}, {-10, 0}};
  // Ten seconds before the epoch. Such a time is an error for the whole call and not a negative
  // mtime.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  auto before_1970 = run(get_file_metadata(runtime_, file));
  ASSERT_FALSE(before_1970);
  EXPECT_EQ(before_1970.error().message, "Failed to convert time: second time provided was later than self");

  auto missing = run(get_file_metadata(runtime_, tree_.path("missing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Failed to get file metadata " + tree_.path("missing") + ": No such file or directory (os error 2)");
}

// Each step is compared with the stamp left by the step before it, so inserting or reordering
// steps changes what they are measured against.
TEST_F(FileCommands, StampChangesWithEveryWriteAndWithNothingElse) {
  const std::string content = R"({"rounds":[1]})";
  const std::string file = tree_.write("index.json", content);
  const std::string link = tree_.path("link.json");
  ASSERT_EQ(::symlink("index.json", link.c_str()), 0);
  const struct {
    std::string step;
    // An ASSERT that fails inside one of these returns from the lambda alone. The loop then still
    // compares the stamps, with the failure already recorded.
    std::function<void()> act;
    bool changes;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a read", [&] { ASSERT_TRUE(run(read_file(runtime_, file))); }, false},
      {"the same bytes again through write_file", [&] { ASSERT_TRUE(run(write_file(runtime_, file, content))); },
       true},
      // The file system's clock moves in ticks of a few milliseconds; a write in place in the tick
      // of the one before may carry the same times, so this one waits for the clock to move on.
      {"the same bytes again in place",
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
         tree_.write("index.json", content);
       },
       true},
      // Another program's replacement: a twin of the same content renamed over the file, most often
      // within the clock tick of the write before, where only the inode tells the two apart.
      {"a twin put in its place through rename",
       [&] {
         const std::string twin = tree_.write("twin.json", content);
         ASSERT_EQ(::rename(twin.c_str(), file.c_str()), 0);
       },
       true},
      {"a longer content in place", [&] { tree_.write("index.json", content + "\n"); }, true},
  };
  auto before = run(get_file_stamp(runtime_, file));
  // Two levels: the call has to succeed, and it has to answer a stamp and not none. The double
  // dereferences below rely on both.
  ASSERT_TRUE(before && *before);
  for (const auto& s : steps) {
    s.act();
    auto after = run(get_file_stamp(runtime_, file));
    ASSERT_TRUE(after && *after) << s.step;
    EXPECT_EQ(**after != **before, s.changes) << s.step << ": " << **before << " then " << **after;
    auto through_link = run(get_file_stamp(runtime_, link));
    ASSERT_TRUE(through_link) << s.step;
    EXPECT_EQ(*through_link, *after) << s.step << ", through the link";
    // The new stamp becomes the base for the next step; `after` is not used again after the move.
    before = std::move(after);
  }
}

// write_file answers the stamp of its own bytes: get_file_stamp gives the same right after, through
// a link too, and something else once anyone has written the file again, however alike the write.
TEST_F(FileCommands, WriteAnswersTheStampOfTheBytesItWrote) {
  const std::string content = R"({"rounds":[2]})";
  const struct {
    std::string step;  // the write that comes after
    std::function<void(const std::string& file)> act;
  } later[] = {
      {"write_file again, the same bytes",
       [&](const std::string& file) { ASSERT_TRUE(run(write_file(runtime_, file, content))); }},
      // The inode and the size stay, so only the times tell; a tick of the clock is waited out, as
      // in the stamp test above.
      {"the same bytes in place",
       [&](const std::string& file) {
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
         // The stream is a temporary, closed at the end of this statement, so the bytes have
         // reached the file before the test asks for the next stamp.
         std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
       }},
      {"a twin renamed over it",
       [&](const std::string& file) {
         const std::string twin = tree_.write("twin.json", content);
         // The rename takes twin.json away, which leaves the name free for the next round.
         ASSERT_EQ(::rename(twin.c_str(), file.c_str()), 0);
       }},
  };
  int n = 0;
  for (const auto& s : later) {
    for (const bool through_link : {false, true}) {
      SCOPED_TRACE(s.step + (through_link ? ", written through a link" : ""));
      // Three later writes, each after a direct write and after one through a link, make six
      // rounds, index-1.json to index-6.json. Own names keep a round from meeting the files of the
      // one before.
      const std::string name = "index-" + std::to_string(++n) + ".json";
      const std::string file = tree_.write(name, "old");
      const std::string link = tree_.path("link-" + std::to_string(n));
      ASSERT_EQ(::symlink(name.c_str(), link.c_str()), 0);

      auto written = run(write_file(runtime_, through_link ? link : file, content));
      ASSERT_TRUE(written) << written.error().message;
      ASSERT_NE(*written, std::nullopt);
      // Has to be asked before s.act runs, since that writes the file again and the stamp is meant
      // to differ from then on.
      EXPECT_EQ(stamp(file), *written);
      EXPECT_EQ(stamp(link), *written) << "asked through the link";

      s.act(file);
      const auto after = stamp(file);
      ASSERT_NE(after, std::nullopt);
      EXPECT_NE(after, *written);
    }
  }
}

// A path that is no regular file is written in place; the stamp is that of what was written to.
TEST_F(FileCommands, WriteInPlaceAnswersTheStampToo) {
  // /dev/null is a character device: a rename over it would put an ordinary file in its place.
  auto written = run(write_file(runtime_, "/dev/null", "discarded"));
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_NE(*written, std::nullopt);
  EXPECT_EQ(stamp("/dev/null"), *written);
}

// Separates "nothing there" from "cannot say". A missing file, a path below a regular file and a
// broken link succeed with no stamp; a folder and a name of 300 bytes, above the usual limit of
// 255, are errors.
TEST_F(FileCommands, StampOfWhatIsNoFile) {
  const std::string dir = tree_.mkdir("d");
  tree_.write("f", "x");
  const std::string broken = tree_.path("broken");
  ASSERT_EQ(::symlink("nowhere", broken.c_str()), 0);
  const struct {
    std::string path;
    std::string error;  // empty: answers none
  } cases[] = {
      {tree_.path("missing"), ""},
      {tree_.path("f/below-a-file"), ""},
      {broken, ""},
      {dir, "Is a directory (os error 21)"},
      {tree_.path(std::string(300, 'n')), "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    auto stamp = run(get_file_stamp(runtime_, c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(stamp) << c.path << ": " << stamp.error().message;
      EXPECT_EQ(*stamp, std::nullopt) << c.path;
    } else {
      ASSERT_FALSE(stamp) << c.path;
      EXPECT_EQ(stamp.error().message, "Failed to get file stamp " + c.path + ": " + c.error);
    }
  }
}

TEST_F(FileCommands, CreateDirectory) {
  const std::string file = tree_.write("file", "x");
  const struct {
    std::string path;
    std::string error;  // empty: success
  } cases[] = {
      {tree_.path("x/y/z"), ""},
      {tree_.path("x/y/z"), ""},  // already there
      {file, "File exists (os error 17)"},
      {tree_.path("file/below"), "Not a directory (os error 20)"},
  };
  // The order of the cases counts: the first creates x, y and z in one call, and the second asks
  // for the same path again, which must succeed without complaint.
  for (const auto& c : cases) {
    auto result = run(create_directory(runtime_, c.path));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.path;
      EXPECT_EQ(sh("find " + shell_quote(c.path) + " -maxdepth 0 -type d"), c.path);
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().message, "Failed to create directory " + c.path + ": " + c.error);
    }
  }
}

TEST_F(FileCommands, DeleteFileTakesReadOnlyFilesButNoFolders) {
  const std::string file = tree_.write("ro", "x");
  // Removing a name needs write permission on the folder and not on the file, so mode 0444 does
  // not stand in the way.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  EXPECT_TRUE(run(delete_file(runtime_, file)));
  EXPECT_EQ(sh("find " + shell_quote(tree_.path()) + " -name ro"), "");

  const std::string dir = tree_.mkdir("d");
  auto folder = run(delete_file(runtime_, dir));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Failed to delete file " + dir + ": Is a directory (os error 21)");
  EXPECT_EQ(sh("find " + shell_quote(dir) + " -maxdepth 0 -type d"), dir);
}

TEST_F(FileCommands, DeleteDirectoryOnlyWhenEmpty) {
  const std::string full = tree_.mkdir("full");
  tree_.write("full/one", "1");
  auto refused = run(delete_directory(runtime_, full));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to delete directory " + full + ": Directory not empty (os error 39)");
  // The refusal must come before anything is removed: the file inside is still there.
  EXPECT_EQ(sh("find " + shell_quote(full) + " -type f"), full + "/one");

  const std::string empty = tree_.mkdir("empty");
  EXPECT_TRUE(run(delete_directory(runtime_, empty)));
  EXPECT_EQ(sh("find " + shell_quote(tree_.path()) + " -name empty"), "");
}

TEST_F(FileCommands, ListingsAgreeWithFind) {
  const std::string dir = tree_.mkdir("list");
  tree_.write("list/plain.txt", "1");
  tree_.write("list/.hidden", "2");
  tree_.mkdir("list/sub");
  tree_.write("list/sub/deeper", "3");
  tree_.write("list/caf\xc3\xa9", "4");
  tree_.write("list/bad\xff\xfename", "5");
  ASSERT_EQ(::symlink("sub", (dir + "/link-to-sub").c_str()), 0);

  // find reads the folder in the same system order; its names are raw bytes.
  const std::vector<std::string> raw = find_names(dir);
  // Six direct entries: three files with valid names, one with an invalid name, one folder and one
  // link. sub/deeper lies a level too deep to count.
  ASSERT_EQ(raw.size(), 6u);

  auto typed = read_directory(dir);
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto& e = (*typed)[i];
    EXPECT_EQ(e.name, base::lossy_utf8(raw[i]));
    EXPECT_EQ(e.path, base::lossy_utf8(dir + "/" + raw[i]));
    // -name takes a pattern, not a plain name. It works here because none of the names contains *,
    // ? or a bracket; a new entry with one of these could match something else.
    const std::string type = sh("find " + shell_quote(dir) + " -mindepth 1 -maxdepth 1 -name " +
                                shell_quote(raw[i]) + " -printf '%y'");
    // For the link find prints "l" and not "d", so a link to a folder is expected to be listed as
    // no directory.
    EXPECT_EQ(e.is_directory, type == "d") << raw[i];
  }

  auto names = run(read_directory_async(runtime_, dir));
  ASSERT_TRUE(names);
  // The two listings treat an invalid name differently: read_directory shows it with replacement
  // characters, read_directory_async drops it.
  std::vector<std::string> valid;
  for (const auto& n : raw)
    if (n != "bad\xff\xfename") valid.push_back(n);
  EXPECT_EQ(*names, valid);  // same order, the invalid name left out

  std::vector<std::string> shown;
  for (const auto& e : *typed) shown.push_back(e.name);
  // Checked against names written out by hand, so that lossy_utf8 is not compared with itself
  // alone: the two bad bytes ff and fe become one U+FFFD each.
  EXPECT_THAT(shown, UnorderedElementsAreArray({std::string("plain.txt"), std::string(".hidden"), std::string("sub"),
                                                std::string("caf\xc3\xa9"), std::string("bad\xef\xbf\xbd\xef\xbf\xbdname"),
                                                std::string("link-to-sub")}));
}

// Both listings fail with the same system error, but just the asynchronous one puts the path in
// its message.
TEST_F(FileCommands, ListingFailuresNameTheirStep) {
  const std::string file = tree_.write("file", "x");
  auto typed = read_directory(file);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "Failed to read directory: Not a directory (os error 20)");
  auto names = run(read_directory_async(runtime_, file));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message, "Failed to read directory " + file + ": Not a directory (os error 20)");

  auto empty = run(read_directory_async(runtime_, tree_.mkdir("empty")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty folder is a success, and its record is an empty JSON array.
  EXPECT_EQ(base::json::write_record(*read_directory(tree_.path("empty"))), "[]");
}

}  // namespace
}  // namespace workspace
