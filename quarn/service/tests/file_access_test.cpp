/*
 * Tests reading and writing text files on behalf of an agent session, from the pure helpers up to
 * the whole request path. The first tests check line windows and path quoting on plain strings.
 * The rest share a fixture that builds a temporary home and work folder, routes session s1 to the
 * work folder and runs requests through one FileAccess. Together they pin down the order of a
 * write: the path is confined to the session's workspace, an existing file is backed up, the event
 * goes out, and then the file is replaced. Expected error data is JSON text, so those strings
 * carry their own quotes.
 */
#include "quarn/service/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "acp/rpc_error.h"
#include "base/blocking_pool.h"
#include "quarn/backup/backup_store.h"
#include "quarn/service/routing.h"
#include "quarn/service/tests/test_host.h"

namespace fs = std::filesystem;
using namespace quarn::service;
using quarn::service::testing::RecordingHost;
using quarn::service::testing::run_to_end;

namespace {

// Binary mode keeps carriage returns as they are on disk. A file that cannot be opened yields an
// empty string and not an error, so the checks here compare against non-empty text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream closes on return, so the bytes are on their way to the file before the code under
// test opens it. Earlier content is truncated, which lets a test reuse one path.
void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct WindowCase {
  const char* name;
  std::string text;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> limit;
  std::string expected;
};

}  // namespace

TEST(ReadLineWindow, LinesAndLimitsOnEveryKindOfEnding) {
  const WindowCase cases[] = {
      // LF with a final newline
      {"lf line 1 no limit", "a\nb\nc\n", 1, std::nullopt, "a\nb\nc\n"},
      {"lf line 0 is line 1", "a\nb\nc\n", 0, std::nullopt, "a\nb\nc\n"},
      {"lf line 2 limit 1", "a\nb\nc\n", 2, 1, "b\n"},
      {"lf last line", "a\nb\nc\n", 3, std::nullopt, "c\n"},
      {"lf limit past the end", "a\nb\nc\n", 2, 10, "b\nc\n"},
      {"lf limit only", "a\nb\nc\n", std::nullopt, 2, "a\nb\n"},
      {"lf huge limit does not overflow", "a\nb\n", 2, UINT32_MAX, "b\n"},
      // CRLF: carriage returns before line feeds go, the file's own ending decides the last one
      {"crlf limit 1", "a\r\nb\r\n", std::nullopt, 1, "a\n"},
      {"crlf all lines", "a\r\nb\r\n", 1, std::nullopt, "a\nb\n"},
      {"crlf second line", "a\r\nb\r\n", 2, std::nullopt, "b\n"},
      {"lone cr at the end stays", "a\r\nb\r", 2, std::nullopt, "b\r"},
      // no final newline
      {"no final newline line 2", "a\nb", 2, std::nullopt, "b"},
      {"no final newline line 1 limit 1", "a\nb", 1, 1, "a\n"},
      {"no final newline all", "a\nb", 1, std::nullopt, "a\nb"},
      {"single line feed", "\n", 1, std::nullopt, "\n"},
      // empty files
      {"empty with line", "", 1, std::nullopt, ""},
      {"empty with line 5", "", 5, std::nullopt, ""},
      {"empty with limit", "", std::nullopt, 3, ""},
      // a limit of 0 asks for nothing
      {"limit 0", "a\nb\n", 1, 0, ""},
      {"limit 0 without line", "a\nb\n", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = read_line_window(c.text, c.line, c.limit);
    // Fatal on purpose: dereferencing a result that holds an error would be undefined, so the loop
    // must not go on to the comparison.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(ReadLineWindow, LinePastTheEndIsInvalidParams) {
  struct Case {
    std::string text;
    std::uint32_t line;
    // The error data is serialised JSON, so a plain message appears with its surrounding quotes.
    const char* data;
  };
  const Case cases[] = {
      {"a\nb\n", 3, "\"Attempting to read beyond the end of the file, line 3:0 (file has 2 lines)\""},
      {"a\nb", 4, "\"Attempting to read beyond the end of the file, line 4:0 (file has 2 lines)\""},
      {"\n", 2, "\"Attempting to read beyond the end of the file, line 2:0 (file has 1 lines)\""},
  };
  for (const auto& c : cases) {
    auto got = read_line_window(c.text, c.line, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, acp::kInvalidParams);
    EXPECT_EQ(got.error().message, "Invalid params");
    EXPECT_EQ(got.error().data, c.data);
  }
}

TEST(QuotedPath, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_path("/a b/c.txt"), "\"/a b/c.txt\"");
  EXPECT_EQ(quoted_path("x\"y\\z"), "\"x\\\"y\\\\z\"");
  EXPECT_EQ(quoted_path("a\nb\tc\x01"), "\"a\\nb\\tc\\u{1}\"");
}

// Gives each test its own folder tree and its own FileAccess. HOME points into that tree because
// backups are stored under .quarn in the home folder; otherwise the tests would write into the
// real one.
class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quarn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ / "home";
    work_ = dir_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // Copied into a string before setenv runs, since changing the variable may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    // The session the requests name was opened on the work folder.
    routing_->record_session("s1", SessionRoute{"claude-code", "claude-code", "inst", work_.string()});
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    // The error_code overload reports a failed cleanup through ec and not by a filesystem
    // exception, so it does not turn a passed test into a failed one.
    fs::remove_all(dir_, ec);
  }

  // Takes the session by name and sets neither line nor limit, for tests about who may read. The
  // overload below fixes the session to s1 and varies the window instead.
  base::Result<acp::ReadTextFileResponse> read(const fs::path& p, const std::string& session) {
    acp::ReadTextFileRequest r;
    r.session_id = session;
    r.path = p.string();
    return run_to_end(io_, files_.read_text_file(std::move(r)));
  }
  base::Result<acp::ReadTextFileResponse> read(const fs::path& p, std::optional<std::uint32_t> line = std::nullopt,
                                               std::optional<std::uint32_t> limit = std::nullopt) {
    acp::ReadTextFileRequest r;
    r.session_id = "s1";
    r.path = p.string();
    r.line = line;
    r.limit = limit;
    return run_to_end(io_, files_.read_text_file(std::move(r)));
  }
  // Runs one write to its end before returning, so a test can look at the disk and the recorded
  // events straight away. Overlapping writes have to be spawned by hand, as the race test does.
  base::Result<acp::WriteTextFileResponse> write(const fs::path& p, std::string content, std::string session = "s1") {
    acp::WriteTextFileRequest r;
    r.session_id = std::move(session);
    r.path = p.string();
    r.content = std::move(content);
    return run_to_end(io_, files_.write_text_file(std::move(r)));
  }

  fs::path dir_, home_, work_;
  std::optional<std::string> old_home_;
  boost::asio::io_context io_;
  base::BlockingPool pool_{2};
  RecordingHost host_;
  // Shared with files_, which is built before SetUp runs. Routes recorded later, in SetUp or
  // inside a test, are still seen by the requests that follow.
  std::shared_ptr<RoutingMaps> routing_ = std::make_shared<RoutingMaps>();
  // Declared last because it is built from the members above, and members are constructed in
  // declaration order. It is therefore also destroyed before them.
  FileAccess files_{io_.get_executor(), pool_, host_, routing_};
};

TEST_F(FileAccessTest, ReadsWholeFilesUnchangedAndWindowsOnRequest) {
  const auto file = work_ / "crlf.txt";
  write_all(file, "\xEF\xBB\xBFone\r\ntwo\r\n");
  auto whole = read(file);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->content, "\xEF\xBB\xBFone\r\ntwo\r\n");
  auto second = read(file, 2, std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->content, "two\n");
}

// Three ways a read inside the workspace can fail, each with its own text in the error data.
TEST_F(FileAccessTest, ReadFailuresCarryTheirTexts) {
  auto missing = read(work_ / "nope.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, acp::kInternalError);
  // The path is quoted twice: quoted_path puts quotes around it, then dump() escapes those while
  // making the whole message a JSON string.
  EXPECT_EQ(missing.error().data, nlohmann::json("File does not exist: " + quoted_path((work_ / "nope.txt").string())).dump());

  // The byte 0xFF cannot occur anywhere in valid UTF-8, so decoding fails whatever follows it.
  write_all(work_ / "bin", "\xff\xfe");
  auto binary = read(work_ / "bin");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().data, "\"Failed to read file: stream did not contain valid UTF-8\"");

  // A folder passes the workspace check, since the workspace root counts as inside, and fails when
  // it is read. Error 21 is EISDIR on Linux.
  auto folder = read(work_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().data, "\"Failed to read file: Is a directory (os error 21)\"");
}

// A file that did not exist has nothing to save, so the event says NEW with a null backup path,
// and no .quarn folder appears in the home folder.
TEST_F(FileAccessTest, NewFileIsAnnouncedThenWritten) {
  const auto file = work_ / "new.rs";
  ASSERT_TRUE(write(file, "fn main() {}\n").has_value());
  EXPECT_EQ(read_all(file), "fn main() {}\n");
  auto events = host_.payloads("file-backup-created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["backupType"], "NEW");
  EXPECT_TRUE(events[0]["backupFilePath"].is_null());
  EXPECT_EQ(events[0]["success"], true);
  EXPECT_EQ(events[0]["sessionId"], "s1");
  EXPECT_EQ(events[0]["filePath"], file.string());
  EXPECT_TRUE(events[0]["toolCallId"].get<std::string>().starts_with("write_"));
  EXPECT_FALSE(events[0].contains("source"));
  EXPECT_FALSE(fs::exists(home_ / ".quarn"));
}

// The backup must hold the old bytes, carriage return included, while the file itself gets the new
// content and keeps its permissions.
TEST_F(FileAccessTest, ExistingFileIsBackedUpInItsSessionsProjectFirst) {
  // The session was opened on the project folder; the file lies deeper.
  routing_->record_session("s1", SessionRoute{"claude-code", "claude-code", "inst", work_.string()});
  fs::create_directories(work_ / "src");
  const auto file = work_ / "src" / "lib.ts";
  write_all(file, "old\r\ncontent");
  ::chmod(file.c_str(), 0750);
  ASSERT_TRUE(write(file, "new content").has_value());
  EXPECT_EQ(read_all(file), "new content");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits. The mode 0750 has
  // to be carried over on purpose, because a replaced file would otherwise get the mode of its
  // newly created successor.
  EXPECT_EQ(info.st_mode & 07777, 0750u);

  auto events = host_.payloads("file-backup-created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["backupType"], "EDIT");
  const fs::path backup(events[0]["backupFilePath"].get<std::string>());
  EXPECT_EQ(read_all(backup), "old\r\ncontent");
  // The project id comes from the folder the session was opened on, not from src, where the file
  // lies. Below it the path names the session, and then a hash of the file's path.
  EXPECT_EQ(backup.parent_path(), home_ / ".quarn/projects" / quarn::backup::project_id_for_workspace(work_.string()) /
                                      "fileHistory/s1/object" / quarn::backup::file_path_hash(file.string()));
  EXPECT_EQ(backup.extension(), ".ts");
}

// The check has to judge where a path really leads, not how it is spelled. Each refused case names
// an existing file outside by another route, so a missing file cannot be what refuses it.
TEST_F(FileAccessTest, AgentsReachOnlyTheirSessionsWorkspace) {
  // Beside the work folder: a file, a folder whose name begins like it, and links into both.
  const auto outside = dir_ / "outside.txt";
  write_all(outside, "outside");
  fs::create_directories(dir_ / "work2");
  write_all(dir_ / "work2" / "f.txt", "sibling");
  fs::create_symlink(outside, work_ / "link-out.txt");
  // This link points at the parent of the workspace, so work/up/outside.txt is the outside file
  // although its text starts with the workspace path.
  fs::create_symlink(dir_, work_ / "up");
  write_all(work_ / "inside.txt", "inside");
  fs::create_symlink(work_ / "inside.txt", work_ / "link-in.txt");
  fs::create_directories(work_ / "sub");
  const auto quoted_work = quoted_path(work_.string());

  // In the third case, new and the first dot-dot cancel out and the second leaves the workspace,
  // so work/new/../../outside.txt ends at outside.txt even though new was never created. The last
  // case fails a plain prefix test: work2 begins with work but is a different folder, so the
  // comparison must respect whole path components.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> refused = {
      // name, {path, session}
      {"a file beside the workspace", {outside.string(), "s1"}},
      {"dot-dot out of it", {(work_ / ".." / "outside.txt").string(), "s1"}},
      {"dot-dot through a folder that does not exist", {(work_ / "new" / ".." / ".." / "outside.txt").string(), "s1"}},
      {"a link inside that points out", {(work_ / "link-out.txt").string(), "s1"}},
      {"through a linked folder", {(work_ / "up" / "outside.txt").string(), "s1"}},
      {"a sibling whose name begins like the workspace", {(dir_ / "work2" / "f.txt").string(), "s1"}},
  };
  for (const auto& [name, request] : refused) {
    SCOPED_TRACE(name);
    const auto& [path, session] = request;
    // The message repeats the path as it was requested, not the place it resolves to. Reads and
    // writes must give the same text.
    const auto data = nlohmann::json("Access denied: " + quoted_path(path) + " is outside the session's workspace " +
                                     quoted_work).dump();
    auto r = read(path, session);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, acp::kInternalError);
    EXPECT_EQ(r.error().data, data);
    auto w = write(path, "overwritten", session);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().data, data);
  }
  // Neither a relative path nor a session the service did not open reaches anything.
  const std::vector<std::tuple<std::string, std::string, std::string>> unplaced = {
      {"inside.txt", "s1", "is not an absolute path"},
      {(work_ / "inside.txt").string(), "never-opened", "lies in no workspace: its session was not opened here"},
  };
  for (const auto& [path, session, why] : unplaced) {
    SCOPED_TRACE(path + " " + session);
    const auto data = nlohmann::json("Access denied: " + quoted_path(path) + " " + why).dump();
    auto r = read(path, session);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().data, data);
    auto w = write(path, "overwritten", session);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().data, data);
  }
  // The refused writes must leave no trace: the files keep their content, no event was sent and no
  // backup folder exists. So the workspace check has to come before the backup.
  EXPECT_EQ(read_all(outside), "outside");
  EXPECT_EQ(read_all(dir_ / "work2" / "f.txt"), "sibling");
  EXPECT_EQ(read_all(work_ / "inside.txt"), "inside");
  EXPECT_TRUE(host_.payloads("file-backup-created").empty());
  EXPECT_FALSE(fs::exists(home_ / ".quarn"));

  // Inside, whatever the way there: dot-dot that stays in, and a link to a file inside.
  auto in = read(work_ / "sub" / ".." / "inside.txt");
  ASSERT_TRUE(in.has_value()) << in.error().data;
  EXPECT_EQ(in->content, "inside");
  ASSERT_TRUE(write(work_ / "link-in.txt", "through the link").has_value());
  EXPECT_EQ(read_all(work_ / "inside.txt"), "through the link");
  // The write went to the link's target. Replacing the name that was requested would have turned
  // the link into an ordinary file and left inside.txt with its old text.
  EXPECT_TRUE(fs::is_symlink(work_ / "link-in.txt"));
  ASSERT_TRUE(write(work_ / "sub" / "new.txt", "new").has_value());
  EXPECT_EQ(read_all(work_ / "sub" / "new.txt"), "new");
}

// A backup that cannot be made stops the write, so old content is not lost without a copy. The
// file has to exist beforehand, because a new file needs no backup.
TEST_F(FileAccessTest, FailedBackupLeavesTheFileAsItWas) {
  const auto file = work_ / "keep.txt";
  write_all(file, "precious");
  // The session is routed to the work folder, so the path passes the workspace check. What differs
  // from a working write is the session id, which becomes a folder name in the backup path and
  // here would climb out of it.
  routing_->record_session("../escape", SessionRoute{"claude-code", "claude-code", "inst", work_.string()});
  auto r = write(file, "overwritten", "../escape");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, acp::kInternalError);
  EXPECT_EQ(read_all(file), "precious");
  EXPECT_TRUE(host_.payloads("file-backup-created").empty());
}

// The one event shows that the announcement goes out before the write is tried, so an event does
// not prove that the file was written. Missing parent folders are not created, and this failure
// carries empty data, unlike the refusals above.
TEST_F(FileAccessTest, WriteIntoAMissingFolderFailsAfterTheEvent) {
  auto r = write(work_ / "no" / "such" / "f.txt", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, acp::kInternalError);
  EXPECT_EQ(r.error().message, "Internal error");
  EXPECT_TRUE(r.error().data.empty());
  EXPECT_EQ(host_.payloads("file-backup-created").size(), 1u);
  EXPECT_FALSE(fs::exists(work_ / "no"));
}

// Writes have to be ordered by the file they reach and not by the path text. Otherwise two of
// these could back up the same old content, and one version would be lost from the history.
TEST_F(FileAccessTest, WritesToOneFileRunOneAfterTheOtherHoweverTheyNameIt) {
  const auto file = work_ / "race.txt";
  write_all(file, "v0");
  fs::create_directories(work_ / "sub");
  fs::create_symlink(file, work_ / "alias.txt");
  // Four writes started together, each naming the file its own way: each backup must hold what
  // the write before it left.
  const std::vector<fs::path> names = {file, work_ / "." / "race.txt", work_ / "sub" / ".." / "race.txt",
                                       work_ / "alias.txt"};
  // co_spawn only queues the coroutines here. Nothing runs until io_.run() below, so all four are
  // pending together.
  for (std::size_t i = 0; i < names.size(); ++i) {
    acp::WriteTextFileRequest r;
    r.session_id = "s1";
    r.path = names[i].string();
    r.content = "v" + std::to_string(i + 1);
    boost::asio::co_spawn(io_, files_.write_text_file(std::move(r)),
                          [](std::exception_ptr, base::Result<acp::WriteTextFileResponse> w) { ASSERT_TRUE(w.has_value()); });
  }
  io_.restart();
  io_.run();
  EXPECT_EQ(read_all(file), "v4");
  EXPECT_TRUE(fs::is_symlink(work_ / "alias.txt"));
  auto events = host_.payloads("file-backup-created");
  ASSERT_EQ(events.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(events[i]["filePath"], names[i].string());
    // Event i belongs to the write of v(i+1), so its backup holds v(i): the first holds v0 and the
    // last v3, while v4 is in the file itself.
    EXPECT_EQ(read_all(events[i]["backupFilePath"].get<std::string>()), "v" + std::to_string(i)) << names[i];
  }
  // No temporary file is left beside the target.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(work_)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"race.txt", "alias.txt", "sub"}));
}

// One file must have one history, whatever name a request uses. The event keeps the requested
// name, but the backup folder and extension follow the resolved file.
TEST_F(FileAccessTest, EveryNameOfAFileBacksItUpInTheFilesOwnPlace) {
  fs::create_directories(work_ / "sub");
  // The expected hash is taken from the canonical path, so the test also holds where the temporary
  // folder is itself reached through a link.
  const auto file = fs::canonical(work_) / "notes.txt";
  fs::create_symlink(file, work_ / "alias.md");
  const auto object = home_ / ".quarn/projects" / quarn::backup::project_id_for_workspace(work_.string()) /
                      "fileHistory/s1/object" / quarn::backup::file_path_hash(file.string());
  struct Case {
    const char* name;
    fs::path requested;
  };
  // The doubled separator is built from a string, since joining with the / operator would not
  // produce it. The link ends in .md while its target ends in .txt, which shows whose extension
  // the backup takes.
  const Case cases[] = {
      {"the file's own path", file},
      {"with a dot", work_ / "." / "notes.txt"},
      {"through a folder and back", work_ / "sub" / ".." / "notes.txt"},
      {"with a doubled separator", fs::path(work_.string() + "//notes.txt")},
      {"through a link to it", work_ / "alias.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(file, std::string("before ") + c.name);
    // The host keeps the events of earlier rounds, so each round checks that exactly one was added
    // and looks at the last.
    const auto earlier = host_.payloads("file-backup-created").size();
    ASSERT_TRUE(write(c.requested, "after").has_value());
    auto events = host_.payloads("file-backup-created");
    ASSERT_EQ(events.size(), earlier + 1);
    const auto& event = events.back();
    EXPECT_EQ(event["filePath"], c.requested.string());
    const fs::path backup(event["backupFilePath"].get<std::string>());
    EXPECT_EQ(backup.parent_path(), object);
    EXPECT_EQ(backup.extension(), ".txt");
    EXPECT_EQ(read_all(backup), std::string("before ") + c.name);
  }
}

// Covers the gap between checking a path and using it. The confined path is obtained while
// everything is ordinary, then part of it becomes a link, and neither opening nor writing may
// follow that link.
TEST_F(FileAccessTest, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  const auto outside = dir_ / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    fs::path requested;                    // what the agent names, inside the workspace
    fs::path swapped;                      // what becomes a link once the path was checked
    fs::path link_to;                      // where the link points
    bool write_succeeds;                   // a link at the file's own name is replaced, not followed
  };
  const Case cases[] = {
      {"the file itself", work_ / "f.txt", work_ / "f.txt", outside / "secret.txt", true},
      {"a folder on the way", work_ / "sub" / "f.txt", work_ / "sub", outside, false},
      {"a folder further up", work_ / "deep" / "er" / "f.txt", work_ / "deep", outside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(outside / "secret.txt", "secret");
    write_all(outside / "f.txt", "outside f");
    fs::create_directories(outside / "er");
    write_all(outside / "er" / "f.txt", "outside er/f");
    fs::create_directories(c.requested.parent_path());
    write_all(c.requested, "inside");
    // This must come before the swap. Confining afterwards would resolve the link and refuse the
    // path, and the later calls would not be tested.
    auto confined = confine_to_workspace(c.requested.string(), work_.string());
    ASSERT_TRUE(confined.has_value()) << confined.error().data;

    fs::remove_all(c.swapped);
    fs::create_symlink(c.link_to, c.swapped);

    auto read = open_confined(*confined, O_RDONLY);
    EXPECT_FALSE(read.has_value());
    // On success the caller owns the descriptor. The expectation above is not fatal, so it is
    // closed here even when the test has already failed.
    if (read) ::close(*read);
    EXPECT_EQ(write_file_atomically(*confined, "overwritten").has_value(), c.write_succeeds);
    EXPECT_EQ(read_all(outside / "secret.txt"), "secret");
    EXPECT_EQ(read_all(outside / "f.txt"), "outside f");
    EXPECT_EQ(read_all(outside / "er" / "f.txt"), "outside er/f");
    if (c.write_succeeds) {
      EXPECT_FALSE(fs::is_symlink(c.requested));
      EXPECT_EQ(read_all(c.requested), "overwritten");
    }
    // remove_all deletes a link itself and not what it points to, so outside survives for the scan
    // below and the next round.
    fs::remove_all(c.swapped);
    // Temporary files carry .quarn-write in their names. One found here would mean that the write
    // had followed a swapped folder before failing.
    for (const auto& e : fs::directory_iterator(outside)) EXPECT_EQ(e.path().filename().string().find(".quarn-write"), std::string::npos);
  }
}

// Telling the host is not a condition of the write, unlike the backup: a failed event must still
// leave the new content in place.
TEST_F(FileAccessTest, EmitFailureDoesNotStopTheWrite) {
  host_.fail_emits = true;
  const auto file = work_ / "f.md";
  write_all(file, "a");
  ASSERT_TRUE(write(file, "b").has_value());
  EXPECT_EQ(read_all(file), "b");
}
