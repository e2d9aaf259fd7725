/*
 * Exercises the backup store against real files in a throwaway folder, and its naming, hashing and
 * JSON functions on plain values. The fixture points HOME at a temporary home, so a backup made
 * through backup_file_for_edit_blocking lands under that home's .quarn, where the tests look for
 * it. Expected folders are rebuilt from project_id_for_workspace and file_path_hash, whose own
 * results are pinned separately to a known SHA-256 value. HOME belongs to the whole process, so
 * the fixture's tests must not run side by side in one process.
 */
#include "quarn/backup/backup_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"

namespace fs = std::filesystem;
using namespace quarn::backup;

namespace {

// Reads in binary up to the end of the stream; a file that cannot be opened gives an empty string
// instead of an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates first, so a second call on the same path replaces the content. The text is flushed and
// closed on return, before a backup reads it.
void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh folder that stands in for the user's home for one test.
class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X's, so this must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/quarn-backup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ / "home";
    fs::create_directories(home_);
    work_ = dir_ / "work";
    fs::create_directories(work_);
    // Copied into a string before setenv runs, since the pointer getenv returns may not outlive a
    // change of the variable.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    // remove_all can only empty a folder it may write to and search, so the owner's rights come
    // back first. The error_code overloads keep cleanup from throwing.
    fs::permissions(work_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, home_, work_;
  std::optional<std::string> old_home_;
};

}  // namespace

TEST(BackupIds, AreSha256PrefixesOfTheTextAsWritten) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(project_id_for_workspace("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(file_path_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // Spellings of one folder are different projects: nothing is normalised.
  std::set<std::string> ids{project_id_for_workspace("/proj"), project_id_for_workspace("/proj/"),
                            project_id_for_workspace("/Proj"), project_id_for_workspace("/proj/.")};
  // A set drops duplicates, so a size of 4 proves that the four spellings hash to four different
  // ids.
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The cases cover both sides of the rule: a dot in a folder name (/w.d/noext) or at the start of
// the name (.gitignore) is no extension, while a trailing dot is an empty one and leaves the
// backup name ending in a dot.
TEST(BackupFileName, TakesTheLastExtensionOrTxt) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/w/index.ts", "BACKUP_1700000000123.ts"},     {"/w/archive.tar.gz", "BACKUP_1700000000123.gz"},
      {"/w/README.MD", "BACKUP_1700000000123.MD"},    {"/w/Makefile", "BACKUP_1700000000123.txt"},
      {"/w/.gitignore", "BACKUP_1700000000123.txt"},  {"/w/file.", "BACKUP_1700000000123."},
      {"/w.d/noext", "BACKUP_1700000000123.txt"},     {"", "BACKUP_1700000000123.txt"},
      {"/w/a.\xff", "BACKUP_1700000000123.\xff"},  // taken unchanged: the backup then fails as a path
  };
  for (const auto& c : cases) EXPECT_EQ(backup_file_name_ms(c.path, 1700000000123), c.name) << c.path;
  // A time point 42 ms after the clock's epoch must print as plain 42, with no padding and no
  // suffix.
  EXPECT_EQ(backup_file_name("/w/x.rs", std::chrono::system_clock::time_point(std::chrono::milliseconds(42))),
            "BACKUP_42.rs");
}

TEST(BackupObjectDir, RefusesSessionIdsThatAreNotOneFolderName) {
  for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs"}) {
    EXPECT_FALSE(backup_object_dir("/r", "/w", bad, "/w/f").has_value()) << bad;
  }
  auto ok = backup_object_dir("/r", "/w", "sess-1", "/w/f");
  ASSERT_TRUE(ok.has_value());
  // The expected path joins the same two hashes, so this checks the order of the folders and not
  // the hash values.
  EXPECT_EQ(*ok, fs::path("/r/projects") / project_id_for_workspace("/w") / "fileHistory/sess-1/object" /
                     file_path_hash("/w/f"));
}

TEST_F(BackupStoreTest, MissingFileIsNewAndWritesNothing) {
  auto r = backup_file_for_edit_blocking((work_ / "absent.txt").string(), work_.string(), "s1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->success);
  EXPECT_TRUE(r->is_new_file);
  EXPECT_FALSE(r->backup_path.has_value());
  // Not even the root folder may appear: the look at the file has to come before any folder is
  // created.
  EXPECT_FALSE(fs::exists(home_ / ".quarn"));
  EXPECT_EQ(to_json(*r), nlohmann::json::parse(R"({"success":true,"backup_path":null,"is_new_file":true})"));
}

TEST_F(BackupStoreTest, ExistingFileIsCopiedWhereTheLayoutSays) {
  const auto file = work_ / "main.cpp";
  write_all(file, "old bytes\r\n\0tail");
  auto r = backup_file_for_edit_blocking(file.string(), work_.string(), "s1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->is_new_file);
  ASSERT_TRUE(r->backup_path.has_value());
  const fs::path backup(*r->backup_path);
  // The hash is taken from the same spelling that was passed in; another spelling of this path
  // would name a different folder.
  EXPECT_EQ(backup.parent_path(), home_ / ".quarn/projects" / project_id_for_workspace(work_.string()) /
                                      "fileHistory/s1/object" / file_path_hash(file.string()));
  EXPECT_TRUE(backup.filename().string().starts_with("BACKUP_"));
  EXPECT_EQ(backup.extension(), ".cpp");
  EXPECT_EQ(read_all(backup), read_all(file));
}

// Uses the real clock, so the five backups may or may not share a millisecond. Five distinct paths
// are required either way; the next test fixes the time to force the clash.
TEST_F(BackupStoreTest, BackupsInOneMillisecondAllSurvive) {
  const auto file = work_ / "notes";
  std::set<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    write_all(file, "version " + std::to_string(i));
    auto r = backup_file_for_edit_blocking(file.string(), work_.string(), "s1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    paths.insert(*r->backup_path);
    EXPECT_EQ(read_all(*r->backup_path), "version " + std::to_string(i));
  }
  EXPECT_EQ(paths.size(), 5u);
}

TEST_F(BackupStoreTest, ASecondBackupInTheSameMillisecondGetsASuffixAndAllStayPrivate) {
  auto folder = backup_object_dir(home_ / ".quarn", work_.string(), "s1", "/w/a.txt");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(create_backup_folder(home_ / ".quarn", *folder).has_value());
  // One fixed time for three writes makes the name clash certain: the first takes BACKUP_42.txt,
  // and the others find it taken and move on to _1 and _2.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(42));
  std::vector<std::string> names;
  for (const char* content : {"first", "second", "third"}) {
    auto written = write_backup_file(*folder, "/w/a.txt", content, now);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_all(*written), content);
    // Masking with perms::all leaves the nine read, write and execute bits, which must be exactly
    // 0600.
    EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    names.push_back(written->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"BACKUP_42.txt", "BACKUP_42_1.txt", "BACKUP_42_2.txt"}));
  // Every folder from the store's root down is the owner's alone.
  for (fs::path dir = *folder; dir != home_; dir = dir.parent_path()) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  // The copy of an existing file is private too, whatever the file's own bits.
  const auto file = work_ / "open.txt";
  write_all(file, "readable by all");
  // Opens the source to 0777, so a copy that took over the source's mode would fail the check
  // below.
  fs::permissions(file, fs::perms::all);
  auto r = backup_file_for_edit_blocking(file.string(), work_.string(), "s1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(fs::status(*r->backup_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BackupStoreTest, SameFileInTwoSessionsLandsInTwoSessionFolders) {
  const auto file = work_ / "a.txt";
  write_all(file, "x");
  auto one = backup_file_for_edit_blocking(file.string(), work_.string(), "s1");
  auto two = backup_file_for_edit_blocking(file.string(), work_.string(), "s2");
  ASSERT_TRUE(one && two);
  EXPECT_NE(fs::path(*one->backup_path).parent_path(), fs::path(*two->backup_path).parent_path());
  // The last folder is the hash of the file path alone, so it is equal in both sessions; only the
  // session part above it differs.
  EXPECT_EQ(fs::path(*one->backup_path).parent_path().filename(), fs::path(*two->backup_path).parent_path().filename());
}

TEST_F(BackupStoreTest, FailuresAreErrorsNotNewFiles) {
  // A folder cannot be copied: the backup folder is made, then the copy fails.
  auto dir = backup_file_for_edit_blocking(work_.string(), work_.string(), "s1");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message.starts_with("Failed to copy file to backup: ")) << dir.error().message;

  // A session id that would leave its folder.
  const auto file = work_ / "f.txt";
  write_all(file, "x");
  EXPECT_FALSE(backup_file_for_edit_blocking(file.string(), work_.string(), "../evil").has_value());
  // From fileHistory, "../evil" would resolve to <project id>/evil, so that is where a stray
  // folder would show up.
  EXPECT_FALSE(fs::exists(home_ / ".quarn/projects" / project_id_for_workspace(work_.string()) / "evil"));

  // Root passes permission checks, so the locked folder would not stop it and the case would prove
  // nothing.
  if (::geteuid() != 0) {
    // A file that exists but cannot be looked at is not "new".
    const auto locked = work_ / "locked";
    fs::create_directories(locked);
    write_all(locked / "inner.txt", "secret");
    fs::permissions(locked, fs::perms::none);
    auto r = backup_file_for_edit_blocking((locked / "inner.txt").string(), work_.string(), "s1");
    // Unlocked before the assertions, because a failing ASSERT leaves the test at once and
    // TearDown restores only work_, not this folder inside it.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Failed to read file information: ")) << r.error().message;
  }
}

// The byte 0xff occurs in no valid UTF-8 text, yet it is legal in a Linux file name. The copy
// therefore succeeds and only turning its path into text fails, which is why exactly one copy must
// remain.
TEST_F(BackupStoreTest, ABackupPathThatIsNoTextFailsAndKeepsTheCopy) {
  const auto file = work_ / "data.\xff";
  write_all(file, "bytes");
  auto r = backup_file_for_edit_blocking(file.string(), work_.string(), "s1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid backup path");
  const auto folder = home_ / ".quarn/projects" / project_id_for_workspace(work_.string()) / "fileHistory/s1/object" /
                      file_path_hash(file.string());
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(folder)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().ends_with(".\xff")) << copies[0];
  EXPECT_EQ(read_all(copies[0]), "bytes");
}

TEST(BackupJob, AJobThatFailsByItselfIsAnsweredWithItsStepsText) {
  base::BlockingPool pool(1);
  const std::pair<BackupStep, const char*> cases[] = {
      {BackupStep::inspect, "Failed to read file information: background task failed"},
      {BackupStep::create_folder, "Failed to create backup directory: background task failed"},
      {BackupStep::copy, "Failed to copy file to backup: background task failed"},
  };
  for (const auto& [reached, text] : cases) {
    // A new context for each case, since one whose run() has returned stays stopped until it is
    // restarted.
    boost::asio::io_context io;
    std::optional<base::Result<BackupResult>> out;
    bool threw = false;
    // Records the step before throwing, as a real job would. The answer is built from that step,
    // so the text "lost" must not appear in it.
    auto job = [reached](BackupStep& step) -> base::Result<BackupResult> {
      step = reached;
      throw std::runtime_error("lost");
    };
    boost::asio::co_spawn(io, run_backup_job(pool, job), [&](std::exception_ptr e, base::Result<BackupResult> r) {
      // An escaped exception is noted apart from an error result, because run_backup_job has to
      // turn the first into the second.
      threw = e != nullptr;
      if (!e) out = std::move(r);
    });
    io.run();
    EXPECT_FALSE(threw) << text;
    ASSERT_TRUE(out.has_value()) << text;
    ASSERT_FALSE(out->has_value()) << text;
    EXPECT_EQ(out->error().message, text);
  }
}

TEST_F(BackupStoreTest, NoHomeFolderIsReported) {
  const auto file = work_ / "f.txt";
  write_all(file, "x");
  ::setenv("HOME", "", 1);
  // getpwuid still knows a home for the test user; only check the text when it does not.
  auto root = backup_root_dir();
  if (!root) {
    EXPECT_EQ(root.error().message, "Could not find home directory");
  }
  ::setenv("HOME", home_.c_str(), 1);
}

TEST_F(BackupStoreTest, AwaitableRunsOnThePool) {
  const auto file = work_ / "p.json";
  write_all(file, "{}");
  base::BlockingPool pool(1);
  boost::asio::io_context io;
  std::optional<base::Result<BackupResult>> out;
  boost::asio::co_spawn(io, backup_file_for_edit(pool, file.string(), work_.string(), "s9", "tc"),
                        [&](std::exception_ptr, base::Result<BackupResult> r) { out = std::move(r); });
  io.run();
  // The outer optional says that the coroutine completed, the inner result that the backup
  // succeeded.
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(read_all((*out)->backup_path.value()), "{}");
}

TEST(FileBackupCreatedEventJson, HasSourceOnlyWhenGiven) {
  FileBackupCreatedEvent e{.session_id = "s", .file_path = "/w/f", .tool_call_id = "write_1", .backup_type = "NEW",
                           .backup_file_path = std::nullopt, .success = true, .source = std::nullopt};
  // Compares whole objects, so a "source" key holding null would fail here: an absent source
  // leaves the key out, while an absent backup path is written as null.
  EXPECT_EQ(to_json(e), nlohmann::json::parse(R"({"sessionId":"s","filePath":"/w/f","toolCallId":"write_1",
      "backupType":"NEW","backupFilePath":null,"success":true})"));
  e.source = "acp_filewatcher";
  EXPECT_EQ(to_json(e)["source"], "acp_filewatcher");
}
