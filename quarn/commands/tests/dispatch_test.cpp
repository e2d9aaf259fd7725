/*
 * Sends every command of the table through the dispatcher and compares the reply, the rejection
 * text and the answering thread with what is expected. Two global environments come first: the
 * application, then an agent service on a scripted child process that logs its incoming messages
 * to a file. good_calls() gives a prepared call per command; the table test runs it and then
 * derives faulty bodies from it by erasing or replacing keys. Agent commands are checked at both
 * ends, in the log and in the reply. The calls share one application, so several builders reset
 * the state they depend on.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quarn/commands/command_table.h"
#include "quarn/commands/dispatch.h"
#include "quarn/commands/tests/test_app.h"
#include "quarn/service/app_service_host.h"
#include "quarn/service/quarn_service.h"
#include "quarn/workspace/output_styles.h"
#include "quarn/workspace/workspace_commands.h"
#if defined(QUARN_HAS_AGENT_COMMANDS)
#include "quarn/agent/instance_owners.h"
#endif
#if defined(QUARN_HAS_GIT)
#include "platform/installer.h"
#include "quarn/git/git_staging.h"
#endif
#if defined(QUARN_HAS_CHANGE_TRACKING)
#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/edits.h"
#include "quarn/tracking/file_watcher.h"
#endif

#ifndef QUARN_SCRIPTED_SIDECAR
#error "the agent commands are tested against the scripted sidecar (tests/service)"
#endif

namespace commands {
namespace {

using nlohmann::json;
using testing::AppEnvironment;
using testing::dispatch;

// GoogleTest owns the registered environments, sets them up in the order of registration and tears
// them down in reverse. Initialisers in one source file run from top to bottom, so the application
// exists before the service environment below asks for it, and outlives it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The application's agent service, on the scripted sidecar, which notes every line it receives.
class ScriptedServiceEnvironment : public ::testing::Environment {
 public:
  // Static, so that the free functions that read the log can reach it without the environment
  // object. The path is empty until SetUp has run.
  static const std::filesystem::path& traffic() { return traffic_; }

  // Needs the application environment to be set up already: the root folder, the host and the
  // registration of the service all come from it.
  void SetUp() override {
    traffic_ = AppEnvironment::root() / "sidecar-traffic.jsonl";
    quarn::service::ServiceOptions options;
    options.sidecar = QUARN_SCRIPTED_SIDECAR;
    options.bundled_agents_target = AppEnvironment::root() / "bundled-agents";
    // The sidecar learns through its environment where to write the log; last_message_to_sidecar
    // and destroyed_instances read the same file.
    options.extra_env = {{"QUARN_SCRIPTED_TRAFFIC", traffic_.string()}};
    auto app = AppEnvironment::app();
    auto service = quarn::service::QuarnService::create(
        std::make_shared<quarn::service::AppServiceHost>(app), std::move(options));
    // A failure leaves SetUp here with service_ still null, which is why TearDown tests the
    // pointer before it uses it.
    ASSERT_TRUE(service.has_value());
    service_ = *service;
    app->manage(service_);
  }
  void TearDown() override {
    // The service is shut down explicitly, because it was also handed to the application, so
    // dropping this pointer need not be what ends it.
    if (service_) service_->shutdown();
    service_.reset();
  }

 private:
  static inline std::filesystem::path traffic_;
  std::shared_ptr<quarn::service::QuarnService> service_;
};
[[maybe_unused]] ::testing::Environment* const kServiceEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScriptedServiceEnvironment);

// The last request or notification that reached the sidecar: {"method", "params"} as on the wire.
json last_message_to_sidecar() {
  // The file is opened afresh and read from the start on every call, so a caller that polls sees
  // lines added since its last look. The result stays null while no message with a method has been
  // logged.
  std::ifstream in(ScriptedServiceEnvironment::traffic(), std::ios::binary);
  json last;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is only half written into a discarded value,
    // which is no object and is skipped; the next poll can find it complete. Lines without a
    // method, such as responses, are skipped as well.
    auto message = json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("method")) {
      // Only these two members are kept, so an expected message need not know the request id.
      // Absent params become null.
      last = json{{"method", message["method"]}, {"params", message.value("params", json())}};
    }
  }
  return last;
}

std::string json_text(const json& value) { return framework::to_json_text(value); }

// Fresh files and folders for one call each.
class Fixtures {
 public:
  Fixtures() : dir_(AppEnvironment::root() / "tree") { std::filesystem::create_directories(dir_); }

  // Only names a path and creates nothing, so it also serves for files that must be missing. One
  // counter runs across all stems, for example file-1, dir-2, file-3, which keeps names distinct
  // within one Fixtures object.
  std::string fresh(const std::string& stem) { return (dir_ / (stem + "-" + std::to_string(++counter_))).string(); }
  std::string file(const std::string& content) {
    const std::string p = fresh("file");
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string folder() {
    const std::string p = fresh("dir");
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path dir_;
  int counter_ = 0;
};

// One prepared call and the answer it must get. The constructor takes what a plain call needs; the
// helpers and builders below set the remaining members afterwards for rejections, agent commands
// and replies known only later.
struct GoodCall {
  GoodCall(json b, std::string r, std::optional<int> d = std::nullopt)
      : body(std::move(b)), reply(std::move(r)), dialog(d) {}
  json body;
  std::string reply;          // JSON text
  std::optional<int> dialog;  // the response to give the dialog the call opens
  bool ok = true;             // false: `reply` is the rejection value the handler answers
  // An agent command: the message the sidecar must receive for the call, {"method", "params"} as
  // on the wire; `reply` is then compared as JSON, the order of keys aside.
  std::optional<json> sent;
  bool exact_text = false;  // with `sent`: the reply's text must be `reply` itself, keys in order
  // A reply that describes what the call made, known only once it has answered: when set, this
  // gives the reply to compare with, in place of `reply`.
  std::function<std::string()> reply_after;
};

// A call that reaches its handler and is answered with the rejection `text`.
GoodCall rejected(json body, const std::string& text) {
  // The rejection value is a JSON string, so the plain text is encoded here and callers write it
  // without quotes or escapes.
  GoodCall g{std::move(body), framework::to_json_text(text)};
  g.ok = false;
  return g;
}

// An agent command's call: its arguments reach the scripted sidecar as `method` with `params`,
// and the sidecar's answer comes back as `reply` (a rejection when `ok` is false).
GoodCall over_the_wire(json body, std::string method, json params, json reply, bool ok = true) {
  // A successful reply may be any JSON value, but a rejection must be given as a JSON string:
  // get<std::string>() throws for anything else. Either way the text is written from
  // nlohmann::json, which sorts object keys, and run_good brings the answer into the same form.
  GoodCall g{std::move(body), ok ? framework::to_json_text(reply) : framework::to_json_text(reply.get<std::string>())};
  g.ok = ok;
  g.sent = json{{"method", std::move(method)}, {"params", std::move(params)}};
  return g;
}

// Opens a session on the scripted sidecar through the command, for the commands that need one.
std::string open_session(const std::string& instance, const std::string& id) {
  // The env member reaches the sidecar with the session request and chooses the session id it
  // answers with, so the caller knows the id beforehand. The reply is checked for success only.
  const auto opened = dispatch("service_new_session", {{"agentInstanceId", instance},
                                                      {"agentId", "claude-code"},
                                                      {"projectPath", "/p"},
                                                      {"mcpServers", json::array()},
                                                      {"env", {{"scriptedSessionId", id}}}});
  EXPECT_TRUE(opened.ok) << opened.json;
  return id;
}

// Dispatches a call that reaches its handler, answering the dialog it opens.
testing::Answer run_good(const std::string& name, const GoodCall& g, json body,
                         std::optional<std::vector<std::uint8_t>> bytes = {}) {
  // The response has to be armed before the dispatch, because the dispatch comes back only with
  // the answer, and the answer waits for the dialog to be closed.
  if (g.dialog) testing::respond_to_next_dialog(*g.dialog);
  auto answer = dispatch(name, std::move(body), std::move(bytes));
  if (g.sent) {
    // A notification may still be on its way when the command has answered.
    json got;
    // Looks every 10 ms, up to 500 times, so a message gets about 5 seconds to arrive and a match
    // ends the wait at once. The expected message must be the last one in the log: a later message
    // of another kind would hide it.
    for (int i = 0; i < 500 && (got = last_message_to_sidecar()) != *g.sent; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(got, *g.sent) << "the message the sidecar received";
    // Compared as JSON; the text is kept when it is no JSON, so that a mismatch shows it.
    const auto parsed = json::parse(answer.json, nullptr, false);
    // Writing the parsed value again sorts its keys, so {"b":1,"a":2} and {"a":2,"b":1} compare
    // equal. With exact_text the answer is left as it came and key order counts.
    if (!g.exact_text && !parsed.is_discarded()) answer.json = framework::to_json_text(parsed);
  }
  return answer;
}

// What the protocol record writer gives for agent capabilities the agent left out.
const json kDefaultAgentCapabilities = json::parse(
    R"({"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
    R"("mcpCapabilities":{"http":false,"sse":false}})");

// A stand-in xdg-open ahead of the real one on PATH, so that hand-offs start nothing on the desktop.
void use_quiet_xdg_open() {
  // The static initialiser runs the body once per process; otherwise each call would put the
  // folder in front of PATH again. The changed PATH stays in force for everything that runs later
  // in this process.
  static const bool done = [] {
    const auto bin = AppEnvironment::root() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    // A file made by an ofstream is not executable, and a search along PATH passes over files that
    // cannot be executed, so without this step the real program would be started.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // PATH may be unset, and building a string from a null pointer is undefined, hence the
    // fallback list.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }();
  (void)done;
}

#if defined(QUARN_HAS_GIT)
// A new repository without commits.
std::string fresh_repo(Fixtures& f) {
  // The folder does not exist yet; init_repository has to make it. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value.
  const std::string repo = f.fresh("repo");
  EXPECT_TRUE(quarn::git::init_repository(repo));
  return repo;
}
#endif

// One successful call per command of the table, with the reply it must give. A command added to
// the table without an entry here fails the table test.
#if defined(QUARN_HAS_CHANGE_TRACKING)
// The edit store's session "table-edits" with one pending edit "tc-1".
void put_pending_edit() {
  // The sessions are reachable only inside the callback that with_sessions runs, so the whole
  // session is built and stored there.
  quarn::tracking::edits::with_sessions([](auto& sessions) {
    quarn::tracking::edits::EditSession s;
    s.id = "table-edits";
    s.agent_id = "codex";
    s.last_activity = std::chrono::system_clock::now();
    quarn::tracking::edits::EditRequest e;
    e.id = "tc-1";
    e.file_path = "/x";
    e.filename = "x";
    e.file_type = "txt";
    s.edits.emplace("tc-1", std::move(e));
    // Replaces a session left by an earlier call, so a new decision never meets an edit that was
    // already accepted or rejected.
    sessions.insert_or_assign("table-edits", std::move(s));
  });
}
#endif

#if defined(QUARN_HAS_UPDATER)
const std::string kNoUpdater = "Failed to initialize updater: no update endpoint is configured";
#endif

// Maps each command name to a builder, not to a finished call, because a call can use up what it
// needs: after delete_file has run, its file is gone. The table test therefore runs the builder
// again before each call that is to succeed. The builders may also change shared state, so they
// must not be run ahead of time for several commands.
std::map<std::string, std::function<GoodCall(Fixtures&)>, std::less<>> good_calls() {
  return {
      {"file_exists", [](Fixtures& f) { return GoodCall{{{"path", f.file("x")}}, "true"}; }},
      // The loopback servers do not run in this application: the fallback port and no entry.
      {"get_mcp_server_port", [](Fixtures&) { return GoodCall{json::object(), "8765"}; }},
      {"get_builtin_mcp_server", [](Fixtures&) { return GoodCall{json::object(), "null"}; }},
      {"fetch_page_title",
       [](Fixtures&) {
         // A file address is refused by libcurl itself, so the rejection path is reached without
         // any network.
         return rejected({{"url", "file:///etc/hostname"}},
                         "Failed to fetch URL: Protocol \"file\" not supported or disabled in libcurl");
       }},
      {"take_snapshot",
       [](Fixtures& f) {
         // The content is 16 bytes long: 7 for the opening tag, 1 for the letter and 8 for the
         // closing tag. That is the length the expected text names, so the two have to change
         // together.
         const std::string p = f.file("<title>t</title>");
         return GoodCall{{{"url", "file://" + p}},
                         json_text("[成功] 页面已成功加载\n\n文件路径: " + p +
                                   "\n内容长度: 16 bytes\n\n--- HTML 快照 ---\n<title>t</title>")};
       }},
      {"test_mcp_http_server", [](Fixtures&) { return rejected({{"config", {{"server_type", "http"}}}}, "缺少 URL 配置"); }},
      {"read_file", [](Fixtures& f) { return GoodCall{{{"filePath", f.file("héllo")}}, json_text("héllo")}; }},
      // The stamp of the file written: what get_file_stamp answers for it right after.
      {"write_file",
       [](Fixtures& f) {
         const std::string p = f.fresh("new");
         GoodCall g{{{"filePath", p}, {"content", "written"}}, ""};
         // The reply cannot be written down beforehand, since it depends on the file the call
         // makes. The path is captured by value because the function runs after this builder has
         // returned.
         g.reply_after = [p] {
           const auto stamp = dispatch("get_file_stamp", {{"filePath", p}});
           // Without this check a failed stamp request could be compared with an equally wrong
           // reply, so the value must first prove to be a JSON string.
           EXPECT_TRUE(stamp.ok && json::parse(stamp.json, nullptr, false).is_string()) << stamp.json;
           return stamp.json;
         };
         return g;
       }},
      {"get_file_metadata",
       [](Fixtures& f) {
         const std::string p = f.folder();
         // The folder's time is read just before the call and nothing is put into the folder in
         // between, so it still holds when the command looks. Only whole seconds are compared, and
         // the size must be 0 for a folder whatever stat reports.
         struct stat st{};
         EXPECT_EQ(::stat(p.c_str(), &st), 0);
         return GoodCall{{{"filePath", p}}, R"({"mtime":)" + std::to_string(st.st_mtim.tv_sec) +
                                                R"(,"size":0,"is_file":false,"is_dir":true})"};
       }},
      // The stamp's text is opaque to the page; a path that is not there answers none.
      {"get_file_stamp", [](Fixtures& f) { return GoodCall{{{"filePath", f.fresh("missing")}}, "null"}; }},
      {"delete_file", [](Fixtures& f) { return GoodCall{{{"filePath", f.file("x")}}, "null"}; }},
      {"delete_directory", [](Fixtures& f) { return GoodCall{{{"dirPath", f.folder()}}, "null"}; }},
      {"create_directory", [](Fixtures& f) { return GoodCall{{{"dirPath", f.fresh("made") + "/a/b"}}, "null"}; }},
      {"read_directory_async",
       [](Fixtures& f) {
         const std::string d = f.folder();
         // A single entry keeps the reply independent of the order in which the file system lists
         // names.
         std::ofstream(d + "/only") << "1";
         return GoodCall{{{"dirPath", d}}, R"(["only"])"};
       }},
      {"read_file_as_base64", [](Fixtures& f) { return GoodCall{{{"filePath", f.file("hello")}}, R"("aGVsbG8=")"}; }},
      {"read_directory",
       [](Fixtures& f) {
         const std::string d = f.folder();
         std::filesystem::create_directory(d + "/sub");
         // The path goes through json_text because it stands inside JSON, where quotes and
         // backslashes need escaping. Again one entry, so no order is assumed.
         return GoodCall{{{"dirPath", d}}, R"([{"name":"sub","path":)" + json_text(d + "/sub") + R"(,"isDirectory":true}])"};
       }},
      {"open_folder_dialog", [](Fixtures&) { return GoodCall{json::object(), "null", GTK_RESPONSE_CANCEL}; }},
      {"open_file_dialog", [](Fixtures&) { return GoodCall{json::object(), "null", GTK_RESPONSE_CANCEL}; }},
      {"show_message_dialog",
       [](Fixtures&) {
         return GoodCall{{{"title", "t"}, {"message", "m"}, {"dialogType", "warning"}}, "null", GTK_RESPONSE_OK};
       }},
      {"get_current_workspace",
       [](Fixtures&) { return GoodCall{json::object(), json_text(std::filesystem::current_path().string())}; }},
      {"save_last_project", [](Fixtures&) { return GoodCall{{{"workspace", "/saved/project"}}, "null"}; }},
#if defined(QUARN_HAS_GIT)
      // Git: each call on a fresh repository without commits.
      {"git_is_repo", [](Fixtures& f) { return GoodCall{{{"repoPath", f.folder()}}, "false"}; }},
      {"git_init_repo", [](Fixtures& f) { return GoodCall{{{"repoPath", f.fresh("repo") + "/deep"}}, "null"}; }},
      {"git_get_status",
       [](Fixtures& f) {
         // Without commits there is nothing for HEAD to point at: head is null and the branch is
         // reported as the bare word HEAD, not as an error.
         return GoodCall{{{"repoPath", fresh_repo(f)}},
                         R"({"branch":"HEAD","head":null,"files":[],"ahead":0,"behind":0,"hasConflicts":false,)"
                         R"("state":"normal"})"};
       }},
      {"git_get_branches", [](Fixtures& f) { return GoodCall{{{"repoPath", fresh_repo(f)}}, "[]"}; }},
      {"git_get_commits",
       [](Fixtures& f) {
         // The null for allBranches shows that an optional member of the options record may be
         // null as well as absent. A repository without commits answers no rows and still
         // succeeds.
         return GoodCall{{{"repoPath", fresh_repo(f)}, {"options", {{"limit", 5}, {"allBranches", nullptr}}}},
                         R"({"rows":[],"hasMore":false,"totalCount":null})"};
       }},
      {"git_stage_files",
       [](Fixtures& f) { return GoodCall{{{"repoPath", fresh_repo(f)}, {"paths", json::array()}}, "null"}; }},
      {"git_unstage_files",
       [](Fixtures& f) { return GoodCall{{{"repoPath", fresh_repo(f)}, {"paths", json::array()}}, "null"}; }},
      {"git_create_commit",
       [](Fixtures& f) {
         const std::string repo = fresh_repo(f);
         // Appended to the repository's own configuration, so the call does not depend on the
         // identity set on the machine. Without a name and an address the commit could be refused
         // for that reason and not for the empty index the test expects.
         std::ofstream(repo + "/.git/config", std::ios::app) << "[user]\n\tname = T\n\temail = t@example.com\n";
         return rejected({{"repoPath", repo}, {"message", "m"}}, "nothing to commit: no changes are staged");
       }},
      // This machine has git (the tests drive it), so no installer is offered; none can be run.
      {"check_git_installer_ready", [](Fixtures&) { return GoodCall{json::object(), "false"}; }},
      {"install_git",
       [](Fixtures&) {
         // The second half of the text is taken from the platform function itself, so this entry
         // checks that the command passes it on behind its prefix, not how it is worded.
         return rejected(json::object(), "无法启动 Git 安装程序: " + quarn_platform::git_installer_unavailable(true));
       }},
#endif
      {"get_last_project",
       [](Fixtures&) {
         // Stored directly and not through the command, and done anew each time, because the
         // save_last_project entry leaves another path behind. The order of the table then does
         // not matter.
         EXPECT_TRUE(workspace::save_last_project(AppEnvironment::app(), "/the/last one"));
         return GoodCall{json::object(), json_text("/the/last one")};
       }},
      // Terminals: a shell in a fresh folder; the others against an id that has none.
      {"pty_create_terminal",
       [](Fixtures& f) {
         // The terminal id is the same on each run of the builder, so the second run also shows
         // that a start under an id already used is answered with success.
         return GoodCall{{{"terminalId", "table-t"}, {"cwd", f.folder()}, {"rows", 24}, {"cols", 80}}, "null"};
       }},
      {"pty_write_to_terminal",
       [](Fixtures&) { return rejected({{"terminalId", "none"}, {"data", "x"}}, "Terminal none not found"); }},
      {"pty_resize_terminal",
       [](Fixtures&) {
         return rejected({{"terminalId", "none"}, {"rows", 2}, {"cols", 3}}, "Terminal none not found");
       }},
      {"pty_close_terminal", [](Fixtures&) { return GoodCall{{{"terminalId", "none"}}, "null"}; }},
      {"pty_ack_output",
       [](Fixtures&) { return rejected({{"terminalId", "none"}, {"chars", 10}}, "Terminal none not found"); }},
      // Output styles in the test's home folder; the configuration files of the source tree (this
      // test program's own folder ships none).
      {"get_custom_config_files",
       [](Fixtures&) {
         // The expected text comes from the same function the command relies on, so this entry
         // checks dispatch and JSON writing; that there are files at all is checked separately.
         // value_or keeps a failed lookup from being dereferenced.
         auto files = workspace::get_custom_config_files(AppEnvironment::app());
         EXPECT_TRUE(files && !files->empty());
         std::string text;
         base::json::write_value(files.value_or(std::vector<workspace::ConfigFile>{}), text);
         return GoodCall{json::object(), text};
       }},
      {"copy_sample_output_styles",
       [](Fixtures&) {
         const auto home = AppEnvironment::root() / "home";
         // Must come before the marker is opened, since an ofstream does not create missing
         // folders. Nothing is written to the stream, so the marker is an empty file.
         std::filesystem::create_directories(home / ".tarvel");
         std::ofstream(home / workspace::kOutputStylesMarker);
         return GoodCall{json::object(), "null"};
       }},
      {"get_output_styles_from_home",
       [](Fixtures&) {
         // The save_output_style entry leaves a file in this folder. Removing the folder makes the
         // empty list right in any order, and shows that a missing folder is no error.
         std::filesystem::remove_all(AppEnvironment::root() / "home" / workspace::kOutputStylesFolder);
         return GoodCall{json::object(), "[]"};
       }},
      {"save_output_style", [](Fixtures&) { return GoodCall{{{"filename", "t.md"}, {"content", "c"}}, "null"}; }},
      {"delete_output_style", [](Fixtures&) { return GoodCall{{{"filename", "t.md"}}, "null"}; }},
      // Hand-offs, programs, the (empty) clipboard and windows.
      {"open_in_finder",
       [](Fixtures& f) {
         use_quiet_xdg_open();
         return GoodCall{{{"path", f.folder()}}, "null"};
       }},
      {"reveal_file_in_folder",
       [](Fixtures& f) {
         use_quiet_xdg_open();
         return GoodCall{{{"filePath", f.file("x")}}, "null"};
       }},
      {"local_page_address",
       [](Fixtures&) { return rejected({{"filePath", "page.html"}}, "Not an absolute path: page.html"); }},
      {"open_in_terminal",
       [](Fixtures& f) {
         // A plain file in place of a folder gets the call as far as its handler, which refuses
         // it, so no terminal window opens during the test.
         const std::string file = f.file("x");
         return rejected({{"path", file}}, "Failed to open terminal: not a folder: " + file);
       }},
      {"exec_command",
       [](Fixtures& f) {
         // The two arguments reach the program separately and echo joins them with a space. The
         // reply keeps the final newline.
         return GoodCall{{{"command", "echo"}, {"args", json::array({"hi", "there"})}, {"cwd", f.folder()}},
                         json_text("hi there\n")};
       }},
      {"get_clipboard_files", [](Fixtures&) { return GoodCall{json::object(), "[]"}; }},
      {"get_clipboard_image", [](Fixtures&) { return GoodCall{json::object(), "null"}; }},
      {"get_clipboard_text", [](Fixtures&) { return GoodCall{json::object(), "null"}; }},
      {"register_window_close_handler",
       [](Fixtures&) { return rejected({{"windowLabel", "main"}}, "Window 'main' not found"); }},
      {"create_file_backup",
       [](Fixtures& f) {
         // A file that is not there is new: nothing is copied, whatever the page's flag says.
         return GoodCall{{{"filePath", f.fresh("missing")},
                          {"workspacePath", "/w"},
                          {"sessionId", "s"},
                          {"toolCallId", "t"},
                          {"isNewFile", false}},
                         R"({"backup_path":null,"is_new_file":true,"success":true})"};
       }},
#if defined(QUARN_HAS_CHANGE_TRACKING)
      {"start_file_watchers",
       [](Fixtures& f) {
         return GoodCall{{{"sessionId", "table-session"}, {"workspacePath", f.folder()}, {"agentId", "codex"}}, "null"};
       }},
      {"start_acp_file_watcher",
       [](Fixtures& f) { return GoodCall{{{"sessionId", "table-session"}, {"workspacePath", f.folder()}}, "null"}; }},
      {"stop_acp_file_watcher", [](Fixtures&) { return GoodCall{{{"sessionId", "table-session"}}, "null"}; }},
      {"get_active_acp_watcher_count",
       [](Fixtures&) {
         // Other entries start a watcher under this id. Ending it here makes zero the expected
         // count wherever the command stands in the table.
         quarn::tracking::acp_file_watcher_service().stop_watching("table-session");
         return GoodCall{json::object(), "0"};
       }},
      {"process_acp_tool_call_update",
       [](Fixtures&) { return GoodCall{{{"toolCallId", "never-announced"}, {"status", "completed"}}, "null"}; }},
#endif
#if defined(QUARN_HAS_CHANGE_TRACKING)
      // The operating-system watcher and the edit sessions store (one pending edit, put there
      // afresh for each call that decides it).
      {"start_file_watcher",
       [](Fixtures& f) { return GoodCall{{{"sessionId", "table-os"}, {"workspacePath", f.folder()}}, "null"}; }},
      {"stop_file_watcher", [](Fixtures&) { return GoodCall{{{"sessionId", "table-os"}}, "null"}; }},
      {"stop_file_watchers", [](Fixtures&) { return GoodCall{{{"sessionId", "table-os"}}, "null"}; }},
      {"get_active_watcher_count",
       [](Fixtures&) {
         (void)quarn::tracking::file_watcher_service().stop_watching("table-os");
         // The zero relies on the stop just before, since the start_file_watcher entry leaves a
         // watcher running under the same id.
         return GoodCall{json::object(), "0"};
       }},
      {"should_use_file_watcher", [](Fixtures&) { return GoodCall{{{"agentId", "codex"}}, "true"}; }},
      {"get_session_edits", [](Fixtures&) { return GoodCall{{{"sessionId", "table-none"}}, R"({"edits":null})"}; }},
      {"get_edits_stats",
       [](Fixtures&) {
         // The accept and reject entries leave a session in the store, so it is emptied first;
         // otherwise the counts would depend on which commands ran before.
         quarn::tracking::edits::with_sessions([](auto& sessions) { sessions.clear(); });
         return GoodCall{json::object(), R"({"active_sessions":0,"total_pending_edits":0,"sessions_by_agent":{}})"};
       }},
      {"cleanup_edits_sessions", [](Fixtures&) { return GoodCall{json::object(), "0"}; }},
      {"refresh_session_edits", [](Fixtures&) { return GoodCall{{{"sessionId", "table-none"}}, "null"}; }},
      {"accept_file_edit",
       [](Fixtures&) {
         // Deciding an edit settles it, and this builder runs more than once, so the pending edit
         // is put back each time. The affected_files member of the reply names the edit's id,
         // tc-1, and not its path /x.
         put_pending_edit();
         return GoodCall{{{"sessionId", "table-edits"}, {"toolCallId", "tc-1"}},
                         R"({"success":true,"message":"File edit accepted","affected_files":["tc-1"]})"};
       }},
      {"reject_file_edit",
       [](Fixtures&) {
         put_pending_edit();
         return GoodCall{{{"sessionId", "table-edits"}, {"toolCallId", "tc-1"}},
                         R"({"success":true,"message":"File edit rejected","affected_files":["tc-1"]})"};
       }},
      {"accept_all_edits",
       [](Fixtures&) {
         // With exactly one edit in the session the message reads "1 file edits": the noun does
         // not follow the number.
         put_pending_edit();
         return GoodCall{{{"sessionId", "table-edits"}},
                         R"({"success":true,"message":"Accepted 1 file edits","affected_files":["tc-1"]})"};
       }},
      {"reject_all_edits",
       [](Fixtures&) {
         put_pending_edit();
         return GoodCall{{{"sessionId", "table-edits"}},
                         R"({"success":true,"message":"Rejected 1 file edits","affected_files":["tc-1"]})"};
       }},
      {"handle_file_click",
       [](Fixtures&) {
         return GoodCall{{{"sessionId", "table-edits"}, {"toolCallId", "tc-1"}, {"filePath", "/x"}}, "null"};
       }},
#endif
      // The agent and session commands, against the scripted sidecar: each call's arguments must
      // reach it as the right message, and its answer must come back as the command's reply.
      {"service_initialize_agent",
       [](Fixtures&) {
         // Used twice, as the message the sidecar must receive and as the echo it returns in
         // _meta, so the reply shows as well that nested params survive the way there and back.
         const json params{{"protocolVersion", 1},
                           {"clientCapabilities",
                            {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", true}}},
                           {"_meta", {{"quarn/agentId", "claude-code"}, {"quarn/useFileWatcher", true}}}};
         return over_the_wire({{"agentId", "claude-code"}}, "_quarn/initialize", params,
                              {{"protocolVersion", 1},
                               {"agentCapabilities", kDefaultAgentCapabilities},
                               {"authMethods", json::array()},
                               {"_meta", {{"quarn/agentInstanceId", "inst-claude-code"}, {"echo", params}}}});
       }},
      {"service_destroy_instance",
       [](Fixtures&) {
         return over_the_wire({{"agentInstanceId", "i"}}, "_quarn/destroy_instance", {{"quarn/agentInstanceId", "i"}},
                              nullptr);
       }},
      {"service_get_agent_info",
       [](Fixtures&) {
         // The instance id is sent as agentInstanceId here but as quarn/agentInstanceId for
         // destroy_instance above. The sidecar tells the two keys apart, so they must not be
         // unified on this side alone.
         return over_the_wire({{"agentInstanceId", "i"}}, "_quarn/get_agent_info", {{"agentInstanceId", "i"}},
                              {{"agentId", "claude-code"}, {"version", "1.0.0"}});
       }},
      {"service_set_authenticate_method",
       [](Fixtures&) {
         // The instance id goes out twice, beside the request and again inside the request's
         // _meta, while methodId appears only within the request.
         return over_the_wire({{"agentInstanceId", "i"}, {"methodId", "m"}}, "_quarn/set_authenticate_method",
                              {{"agentInstanceId", "i"},
                               {"request", {{"methodId", "m"}, {"_meta", {{"quarn/agentInstanceId", "i"}}}}}},
                              nullptr);
       }},
      {"service_authenticate",
       [](Fixtures&) {
         return over_the_wire({{"agentInstanceId", "i"}, {"methodId", "oauth-personal"}}, "_quarn/authenticate",
                              {{"agentInstanceId", "i"}, {"methodId", "oauth-personal"}}, nullptr);
       }},
      {"service_list_agents",
       [](Fixtures&) {
         // Each agent is a pair in an array, not an object. The pair of empty strings is passed on
         // like the others and is not filtered out.
         return over_the_wire(json::object(), "_quarn/list_agents", json::object(),
                              json::array({json::array({"claude-code", "@x/claude"}), json::array({"codex", "codex"}),
                                           json::array({"", ""})}));
       }},
      {"service_prompt",
       [](Fixtures&) {
         // One block of each kind the protocol knows, passed on as they are.
         const json blocks = json::array(
             {{{"type", "text"}, {"text", "hello"}, {"annotations", {{"priority", 1}}}},
              {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}},
              {{"type", "audio"}, {"data", "UklGRg=="}, {"mimeType", "audio/wav"}},
              {{"type", "resource_link"}, {"uri", "file:///p/a.txt"}, {"name", "a.txt"}, {"size", 12}},
              {{"type", "resource"}, {"resource", {{"uri", "file:///p/a.txt"}, {"text", "x"}}}},
              {{"type", "resource"}, {"resource", {{"uri", "file:///p/b.bin"}, {"blob", "AA=="}, {"mimeType", "x/y"}}}}});
         // The same blocks value is given and expected, so a dropped member, such as the
         // annotations of the first block or the size of the link, shows as a mismatch. The
         // instance id moves into _meta.
         return over_the_wire({{"agentInstanceId", "i"}, {"sessionId", "s"}, {"prompt", blocks}}, "session/prompt",
                              {{"sessionId", "s"}, {"prompt", blocks}, {"_meta", {{"quarn/agentInstanceId", "i"}}}},
                              nullptr);
       }},
      {"service_cancel",
       [](Fixtures&) {
         // session/cancel is a notification in the protocol: no response confirms that it arrived,
         // so the command may answer before the log has the line. This is the case run_good waits
         // for.
         return over_the_wire({{"agentInstanceId", "i"}, {"sessionId", "s"}}, "session/cancel",
                              {{"sessionId", "s"}, {"_meta", {{"quarn/agentInstanceId", "i"}}}}, nullptr);
       }},
      {"service_set_proxy_model",
       [](Fixtures&) {
         const json models = json::array({"m1"});
         return over_the_wire({{"agentInstanceId", "i"}, {"schema", "openai"}, {"url", "http://127.0.0.1:9"},
                               {"apiKey", "k"}, {"models", models}},
                              "_quarn/set_proxy_model",
                              {{"schema", "openai"}, {"url", "http://127.0.0.1:9"}, {"models", models}, {"apiKey", "k"},
                               {"_meta", {{"quarn/agentInstanceId", "i"}}}},
                              nullptr);
       }},
      {"service_new_session",
       [](Fixtures&) {
         // The command's names change on the wire: projectPath becomes cwd, while the instance id
         // and env go into _meta under prefixed keys. The agentId is not sent at all.
         const json params{{"cwd", "/p"},
                           {"mcpServers", json::array()},
                           {"_meta", {{"quarn/agentInstanceId", "i"}, {"quarn/env", {{"scriptedSessionId", "sess-new"}}}}}};
         return over_the_wire({{"agentInstanceId", "i"}, {"agentId", "claude-code"}, {"projectPath", "/p"},
                               {"mcpServers", json::array()}, {"env", {{"scriptedSessionId", "sess-new"}}}},
                              "session/new", params,
                              {{"sessionId", "sess-new"},
                               {"modes", {{"currentModeId", "ask"}, {"availableModes", json::array()}}},
                               {"_meta", {{"echo", params}}}});
       }},
      {"service_load_session",
       [](Fixtures&) {
         // The call gives neither servers nor env. An empty mcpServers list is sent all the same,
         // while no env key is sent.
         const json params{{"sessionId", "s"},
                           {"cwd", "/p"},
                           {"mcpServers", json::array()},
                           {"_meta", {{"quarn/agentInstanceId", "i"}, {"quarn/claudeSessionId", "c"}}}};
         // The models the agent reported stay behind.
         return over_the_wire({{"agentInstanceId", "i"}, {"agentId", "claude-code"}, {"sessionId", "s"},
                               {"claudeSessionId", "c"}, {"projectPath", "/p"}},
                              "session/load", params, {{"sessionId", "s"}, {"_meta", {{"echo", params}}}});
       }},
      {"service_get_session_modes",
       [](Fixtures&) {
         return over_the_wire({{"sessionId", "s"}}, "_quarn/get_session_modes", {{"sessionId", "s"}},
                              {{"currentModeId", "code"}, {"availableModes", json::array()}});
       }},
      {"get_session_modes",
       [](Fixtures&) {
         // Sends the same message as service_get_session_modes but answers with snake_case keys.
         auto g = over_the_wire({{"sessionId", "s"}}, "_quarn/get_session_modes", {{"sessionId", "s"}},
                                {{"current_mode_id", "code"}, {"available_modes", json::array()}});
         // over_the_wire would have written available_modes first, because it sorts keys. The text
         // is replaced so that current_mode_id comes first, and exact_text makes run_good compare
         // that order.
         g.reply = R"({"current_mode_id":"code","available_modes":[]})";
         g.exact_text = true;
         return g;
       }},
      {"service_set_session_mode",
       [](Fixtures&) {
         // The command names only the session, yet the message must carry inst-m. That id can come
         // only from the session opened here, so without this step the service could not know the
         // instance.
         const auto session = open_session("inst-m", "sess-mode");
         return over_the_wire({{"sessionId", session}, {"modeId", "ok-plan"}}, "session/set_mode",
                              {{"sessionId", session}, {"modeId", "ok-plan"}, {"_meta", {{"quarn/agentInstanceId", "inst-m"}}}},
                              nullptr);
       }},
      {"service_set_session_model",
       [](Fixtures&) {
         // Uses an instance and a session id of its own, so that it does not share a session with
         // the mode entry above.
         const auto session = open_session("inst-n", "sess-model");
         return over_the_wire({{"sessionId", session}, {"modelId", "ok-opus"}}, "session/set_model",
                              {{"sessionId", session}, {"modelId", "ok-opus"}, {"_meta", {{"quarn/agentInstanceId", "inst-n"}}}},
                              nullptr);
       }},
      {"service_update_session_mcp_servers",
       [](Fixtures&) {
         const json servers = json::array({{{"name", "files"}, {"command", "mcp"}}});
         // The servers pass through unread: they are compared as given, and the sidecar's own
         // object comes back as the reply.
         return over_the_wire({{"sessionId", "s"}, {"action", "add"}, {"servers", servers}},
                              "_quarn/session/updateMcpServers",
                              {{"sessionId", "s"}, {"action", "add"}, {"servers", servers}}, {{"updated", true}});
       }},
      {"set_session_mode",
       [](Fixtures&) {
         // No message is expected at the sidecar, since the command refuses by itself and names
         // its replacement.
         return rejected({{"sessionId", "s"}, {"modeId", "m"}},
                         "set_session_mode is deprecated; use service_set_session_mode");
       }},
      {"service_list_sessions_all",
       [](Fixtures&) {
         return over_the_wire(json::object(), "_quarn/list_sessions_all", json::object(),
                              json::array({{{"file_name", "a"}}, {{"file_name", "b"}}}));
       }},
      {"service_list_sessions_for_project",
       [](Fixtures&) {
         return over_the_wire({{"projectPath", "/p"}, {"agentType", "claude-code"}}, "_quarn/list_sessions_for_project",
                              {{"projectPath", "/p"}, {"agentType", "claude-code"}},
                              json::array({{{"file_name", "x.jsonl"}, {"first_message", "hi"}}}));
       }},
      {"service_claude_load_session_history",
       [](Fixtures&) {
         return over_the_wire({{"sessionId", "s"}, {"projectId", "p"}}, "_quarn/claude_load_session_history",
                              {{"sessionId", "s"}, {"projectId", "p"}}, json::array({{{"role", "user"}}}));
       }},
      {"service_remove_session",
       [](Fixtures&) {
         return over_the_wire({{"sessionId", "s"}}, "_quarn/session/remove", {{"sessionId", "s"}}, {{"sessionId", "s"}});
       }},
      {"service_revert_to_message",
       [](Fixtures&) {
         // The call leaves messagePosition out, and the message must still carry it as an explicit
         // null. The index 0 is a real position and must not be taken for a missing one.
         return over_the_wire({{"sessionId", "s"}, {"claudeSessionId", "c"}, {"cwd", "/p"}, {"conversationIndex", 0}},
                              "_quarn/session/revertToMessage",
                              {{"sessionId", "s"}, {"claudeSessionId", "c"}, {"cwd", "/p"}, {"conversationIndex", 0},
                               {"messagePosition", nullptr}},
                              {{"reverted", true}});
       }},
      {"service_get_session_messages",
       [](Fixtures&) {
         // The sidecar's error comes back as the rejection, with its data.
         return over_the_wire({{"claudeSessionId", "c"}, {"cwd", "/p"}}, "_quarn/session/getMessages",
                              {{"claudeSessionId", "c"}, {"cwd", "/p"}},
                              "Method not found: \"extension method 'quarn/session/getMessages' not supported\"", false);
       }},
#if defined(QUARN_HAS_UPDATER)
      // The test application carries no updater settings that can be used; the slot is empty.
      {"check_for_updates", [](Fixtures&) { return rejected(json::object(), kNoUpdater); }},
      {"download_and_install_update", [](Fixtures&) { return rejected(json::object(), kNoUpdater); }},
      {"download_update_background", [](Fixtures&) { return rejected(json::object(), kNoUpdater); }},
      {"check_for_updates_windows", [](Fixtures&) { return rejected(json::object(), kNoUpdater); }},
      {"download_update_background_windows", [](Fixtures&) { return rejected(json::object(), kNoUpdater); }},
      {"download_and_install_update_windows", [](Fixtures&) { return rejected(json::object(), kNoUpdater); }},
      {"get_downloaded_update_info",
       [](Fixtures&) {
         // With nothing downloaded the command still succeeds: available is false and the file
         // members are null, so a page can ask at any time without handling a rejection.
         return GoodCall{json::object(), R"({"available":false,"version":"0.1.0","file_path":null,"file_size":null,)"
                                         R"("download_time":null,"message":"No update downloaded"})"};
       }},
      {"install_downloaded_update",
       [](Fixtures&) {
         return rejected(json::object(),
                         "No update downloaded. Please download the update first using download_update_background.");
       }},
      {"install_downloaded_update_windows",
       [](Fixtures&) {
         // Differs from the text of the plain command only in the name of the download command it
         // points to.
         return rejected(json::object(), "No update downloaded. Please download the update first using "
                                         "download_update_background_windows.");
       }},
#endif
      {"agent_permission_respond",
       [](Fixtures&) {
         // No request was ever parked under this tool call id, so the answer is the lookup
         // failure, which names the id it was given.
         return rejected({{"agentId", "a"}, {"sessionId", "s"}, {"toolCallId", "never-parked"}, {"optionId", "o"}},
                         "No pending permission request found for tool_call_id: never-parked");
       }},
  };
}

// A value of the wrong JSON type for each kind read from the body, with the reader's text for it.
struct WrongType {
  json value;
  std::string detail;
};
// Gives one value that the kind must refuse. An empty result means that no general case exists,
// either because the kind takes any JSON or because the text depends on the record; the table test
// decides which of these is acceptable and fails for the rest.
std::optional<WrongType> wrong_type_for(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return WrongType{42, "invalid type: integer `42`, expected a string"};
    case ArgKind::text_list:
    case ArgKind::json_list:
    case ArgKind::content_blocks: return WrongType{"x", "invalid type: string \"x\", expected a sequence"};
    case ArgKind::flag: return WrongType{1, "invalid type: integer `1`, expected a boolean"};
    // The counts are tested by range and not by JSON type: 65536 is one more than 16 bits hold,
    // and -1 is below what an unsigned count can be.
    case ArgKind::small_count:
    case ArgKind::optional_small_count: return WrongType{65536, "invalid value: integer `65536`, expected u16"};
    case ArgKind::optional_count: return WrongType{-1, "invalid value: integer `-1`, expected u64"};
    default: return std::nullopt;
  }
}

// Lists the kinds that may be absent and treats everything else as required, so a new kind is
// tested for a missing key until it is added here.
bool required(ArgKind kind) {
  switch (kind) {
    case ArgKind::optional_text:
    case ArgKind::optional_json_value:
    case ArgKind::optional_small_count:
    case ArgKind::optional_count:
    case ArgKind::optional_record: return false;
    default: return true;
  }
}

// Builds the text with the invalid_args function of the code under test, so the tests state only
// the key, the command and the detail, not the sentence around them.
std::string rejection(std::string_view key, std::string_view command, const std::string& detail) {
  return json_text(invalid_args(key, command, detail));
}

// Names that differ from a real one only a little: none of them is a command.
std::vector<std::string> near_misses(std::string_view name) {
  // For read_file this gives Read_file, READ_FILE, the name with a space after or before it, read,
  // read_fil and read_files. A result can still be a real command, which the caller has to rule
  // out.
  std::string capital(name);
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For a name without an underscore find returns npos and substr gives back the whole name, which
  // the caller then skips as a real command.
  return {capital, upper, std::string(name) + " ", " " + std::string(name), std::string(name.substr(0, name.find('_'))),
          std::string(name.substr(0, name.size() - 1)), std::string(name) + "s"};
}

// Takes each command through the same steps: a good call, extra keys, a bytes payload, missing
// keys, wrong types and names that are nearly right. What applies is read from the table entry, so
// a new command needs only its builder in good_calls().
TEST(CommandTable, EveryCommandFollowsTheArgumentRules) {
  Fixtures fixtures;
  const auto calls = good_calls();
  for (const Command& command : command_table()) {
    const std::string name(command.name);
    SCOPED_TRACE(name);
    const auto good = calls.find(name);
    // Ends the whole test and not just this command's round, since the iterator is dereferenced
    // below.
    ASSERT_NE(good, calls.end()) << "no good call for this command in good_calls()";
    const bool sync = command.mode == Mode::sync;
    const auto expect_answer = [&](const testing::Answer& a, bool ok, const std::string& json_reply,
                                   const std::string& what) {
      SCOPED_TRACE(what);
      EXPECT_TRUE(a.dispatched);
      EXPECT_EQ(a.ok, ok);
      EXPECT_EQ(a.json, json_reply);
      // Sync commands answer on the calling thread before returning; async ones from a task.
      EXPECT_EQ(a.on_calling_thread, sync);
      if (sync) {
        EXPECT_TRUE(a.before_return);
      }
    };

    // A good call with this body is answered with the call's reply.
    const auto expect_good = [&](const GoodCall& g, json body, const std::string& what,
                                 std::optional<std::vector<std::uint8_t>> bytes = {}) {
      // The call must be finished before reply_after runs, because that function looks at what the
      // call has made. For write_file it asks for the stamp of a file that does not exist until
      // then.
      const auto answer = run_good(name, g, std::move(body), std::move(bytes));
      expect_answer(answer, g.ok, g.reply_after ? g.reply_after() : g.reply, what);
    };

    GoodCall g = good->second(fixtures);
    expect_good(g, g.body, "good call");

    // The first call may have consumed its files or its pending edit, so the builder runs again
    // before the command is to succeed a second time.
    g = good->second(fixtures);
    json extra = g.body;
    extra["notAKey"] = json::array({1, 2});
    // Adds each key again with a capital first letter and a number as its value, for example
    // FilePath: 7 beside filePath. A reader that ignored case could pick up the 7 and fail. Only
    // the first param_count entries of the array are in use.
    for (const Param& p : std::span(command.params.data(), command.param_count))
      if (!p.key.empty()) extra[std::string(1, static_cast<char>(std::toupper(p.key[0]))) + std::string(p.key.substr(1))] = 7;
    expect_good(g, extra, "extra keys");

    // Injected arguments, such as the application handle, take nothing from the body and are left
    // out. The pointers refer to the command's own array and keep its order.
    std::vector<const Param*> keyed;
    for (const Param& p : std::span(command.params.data(), command.param_count))
      if (reads_key(p.kind)) keyed.push_back(&p);

    if (keyed.empty()) {
      // A command that reads no key takes any body, a bytes payload included.
      g = good->second(fixtures);
      expect_good(g, g.body, "bytes payload", std::vector<std::uint8_t>{1, 2, 3});
      g = good->second(fixtures);
      expect_good(g, json::array({1}), "array body");
    } else {
      // Arguments are read in table order and the first failure ends the call, so the rejection
      // must name this key even when later ones are wrong too.
      const std::string first(keyed.front()->key);
      // The body beside the bytes is a good one, so the rejection shows that the payload alone
      // decides. The handler does not run, so the builder need not be called again first.
      expect_answer(dispatch(name, g.body, std::vector<std::uint8_t>{1, 2, 3}), false,
                    rejection(first, name,
                              "command " + name + " expected a value for key " + first +
                                  " but the IPC call used a bytes payload"),
                    "bytes payload");
      // When the first key is optional an empty body does not fail on it, so there is no single
      // expected text; the loop below still covers each required key by itself.
      if (required(keyed.front()->kind)) {
        // Only the first missing key is named, also when all are missing.
        expect_answer(dispatch(name, json::object()), false,
                      rejection(first, name, "command " + name + " missing required key " + first), "empty body");
        // A body that is no object counts as one without keys, so the text is that of a missing
        // key and not of a wrong type.
        expect_answer(dispatch(name, json::array({1})), false,
                      rejection(first, name, "command " + name + " missing required key " + first), "array body");
      }
      for (const Param* p : keyed) {
        const std::string key(p->key);
        SCOPED_TRACE(key);
        g = good->second(fixtures);
        json body = g.body;
        // An optional key is not erased here, because the call would then be valid and its command
        // would really run.
        if (required(p->kind)) {
          body.erase(key);
          expect_answer(dispatch(name, body), false,
                        rejection(key, name, "command " + name + " missing required key " + key), "key missing");
        }
        auto wrong = wrong_type_for(p->kind);
        // A record argument names its record in the reader's text.
        if (!wrong && p->kind == ArgKind::optional_record && name == "git_get_commits") {
          // The record's name is tied to this one command. Another command with an optional record
          // needs a case of its own here, or it ends in the failure below.
          wrong = WrongType{42, "invalid type: integer `42`, expected " +
                                    base::json::detail::record_expectation("GetCommitsOptions")};
        }
        // The two JSON kinds take any value, so they alone may lack a wrong-type case. A new kind
        // that wrong_type_for does not know fails here and is not left untested.
        if (!wrong && p->kind != ArgKind::json_value && p->kind != ArgKind::optional_json_value)
          ADD_FAILURE() << "no wrong-type case for this kind";
        if (wrong) {
          // Starts again from the good body, so the other arguments are valid and only this key
          // can cause the rejection.
          body = g.body;
          body[key] = wrong->value;
          expect_answer(dispatch(name, body), false, rejection(key, name, wrong->detail), "wrong type");
        }
        if (p->kind == ArgKind::content_blocks) {
          // A malformed block among good ones is refused with what is wrong with it.
          const std::pair<json, std::string> malformed[] = {
              {json::object(), "missing field `type`"},
              {{{"type", 5}}, "invalid type: integer `5`, expected a string"},
              {{{"type", "video"}},
               "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
              {{{"type", "text"}}, "missing field `text`"},
              {{{"type", "text"}, {"text", 5}}, "invalid type: integer `5`, expected a string"},
              {{{"type", "image"}, {"data", "AA=="}}, "missing field `mimeType`"},
              {{{"type", "audio"}, {"mimeType", "audio/wav"}}, "missing field `data`"},
              {{{"type", "resource_link"}, {"uri", "file:///a"}}, "missing field `name`"},
              {{{"type", "resource"}}, "missing field `resource`"},
              {{{"type", "resource"}, {"resource", {{"uri", "file:///a"}}}},
               "data did not match any variant of untagged enum EmbeddedResourceResource"},
              {"text", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
          };
          for (const auto& [block, detail] : malformed) {
            body = g.body;
            // The good block comes first, so a check that stopped after one block would let the
            // call through. The expected detail describes the bad block only and does not say at
            // which position it stood.
            body[key] = json::array({{{"type", "text"}, {"text", "fine"}}, block});
            expect_answer(dispatch(name, body), false, rejection(key, name, detail), "malformed block " + block.dump());
          }
        }
        // A required text tells null from absent: null is a type error, while an absent key is
        // reported as missing. An optional text accepts both, so it is not tested here.
        if (p->kind == ArgKind::text) {
          body = g.body;
          body[key] = nullptr;
          expect_answer(dispatch(name, body), false, rejection(key, name, "invalid type: null, expected a string"),
                        "null text");
        }
      }
    }

    for (const std::string& miss : near_misses(command.name)) {
      // Some variants are commands themselves: start_file_watcher with an s added is
      // start_file_watchers. Those have to be skipped, or the test would demand that a real
      // command be unknown.
      if (find_command(miss) != nullptr) continue;
      const auto a = dispatch(miss, g.body);
      EXPECT_FALSE(a.dispatched) << "'" << miss << "'";
    }
  }
}

TEST(CommandTable, NamesAreExactBytes) {
  // The name is 19 characters long, so the length 20 takes in a zero byte as well. A comparison
  // that stopped at the zero, as C string functions do, would wrongly find the command.
  EXPECT_FALSE(dispatch(std::string("read_file_as_base64\0", 20), json::object()).dispatched);
  EXPECT_FALSE(dispatch("", json::object()).dispatched);
  // The empty body makes this call fail on its arguments, and it still counts as dispatched:
  // dispatched says only that the name was found.
  EXPECT_TRUE(dispatch("service_prompt", json::object()).dispatched);
  EXPECT_FALSE(dispatch("service_prompt\n", json::object()).dispatched);
}

#if defined(QUARN_HAS_AGENT_COMMANDS)
// Every agent instance the sidecar was asked to end so far, in order.
std::vector<std::string> destroyed_instances() {
  // Reads the log from its beginning each time, so requests from earlier calls that are still in
  // the file are counted too.
  std::ifstream in(ScriptedServiceEnvironment::traffic(), std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto message = json::parse(line, nullptr, false);
    // value() gives an empty string for messages without a method, so responses drop out here
    // without a separate test.
    if (message.is_object() && message.value("method", "") == "_quarn/destroy_instance")
      out.push_back(message["params"].value("quarn/agentInstanceId", ""));
  }
  return out;
}

// The page that started an agent instance owns it, also one whose start was refused for a sign-in
// (its instance waits for the page to sign it in): when the page goes, both are ended.
TEST(AgentInstances, APageThatGoesEndsItsInstancesAlsoOneWaitingForASignIn) {
  auto app = AppEnvironment::app();
  // The watch has to be in place before the page is committed and starts its instances, so that
  // the later reload is noticed.
  quarn::agent::watch_instance_owners(*app);
  app->page_committed("owner");
  // The number is the page's load count: the first commit of the label makes it 1. The assertion
  // that follows guards this, since calls from a page that is no longer current would not test
  // ownership.
  const framework::PageCaller page{"owner", 1};
  ASSERT_TRUE(app->page_is_current(page.window_label, page.page_load));

  const auto started = testing::dispatch_from(page, "service_initialize_agent", {{"agentId", "claude-code"}});
  ASSERT_TRUE(started.ok) << started.json;
  const auto refused = testing::dispatch_from(page, "service_initialize_agent", {{"agentId", "sign-in"}});
  ASSERT_FALSE(refused.ok);
  // rfind with position 0 finds a match only at the very start, so this checks the prefix and
  // leaves the details after the brace open.
  EXPECT_EQ(json::parse(refused.json).get<std::string>().rfind("Authentication required: {", 0), 0u) << refused.json;
  // The refused start must not end its instance: the page still needs it for the sign-in.
  EXPECT_TRUE(destroyed_instances().empty());

  app->page_committed("owner");  // the page is reloaded
  std::vector<std::string> ended;
  // The requests are sent after page_committed has returned, or may be, so the log is polled for
  // up to about 5 seconds until both have arrived.
  for (int i = 0; i < 500 && (ended = destroyed_instances()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The order in which the two instances are ended is not part of the rule, so the ids are sorted
  // before the comparison.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"inst-claude-code", "inst-sign-in"}));
}
#endif

TEST(LastProject, RoundTripThroughTheDispatcher) {
  // The space and the non-ASCII letter show that the path is stored and returned byte for byte.
  const auto saved = dispatch("save_last_project", {{"workspace", "/home/u/proj ü"}});
  ASSERT_TRUE(saved.ok) << saved.json;
  const auto file = *AppEnvironment::app()->paths().app_data() / workspace::kLastProjectFile;
  std::ifstream in(file, std::ios::binary);
  // The file holds the bare path, without quotes and without a newline at the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/home/u/proj ü");
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, json_text("/home/u/proj ü"));

  // An empty workspace is accepted and changes nothing: the earlier path is still the answer
  // afterwards.
  ASSERT_TRUE(dispatch("save_last_project", {{"workspace", ""}}).ok);
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, json_text("/home/u/proj ü"));

  // Written past the commands, since saving an empty text does not reach the file. Content of
  // nothing but white space counts as no project.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "  \n";
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, "null");
  // A missing file gives null as well and not a rejection, which is the state of a first start.
  std::filesystem::remove(file);
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, "null");
}

TEST(FileCommands, RepliesOfInvalidUtf8NamesAndContent) {
  Fixtures fixtures;
  const std::string dir = fixtures.folder();
  // The byte 0xff occurs in no valid UTF-8 text, but Linux file names may hold any byte except the
  // slash and zero, so such a file can exist.
  const std::string bad_name = dir + "/bad\xff.bin";
  std::ofstream(bad_name, std::ios::binary) << "\xc3\x28\xff";
  const auto listed = dispatch("read_directory", {{"dirPath", dir}});
  ASSERT_TRUE(listed.ok);
  // The bad byte becomes the replacement character in the name and in the path. The path in this
  // reply therefore no longer names the file on disk.
  EXPECT_EQ(listed.json, R"([{"name":"bad�.bin","path":")" + dir + R"(/bad�.bin","isDirectory":false}])");
  // The two listing commands differ here: this one leaves the entry out, so the folder looks
  // empty.
  EXPECT_EQ(dispatch("read_directory_async", {{"dirPath", dir}}).json, "[]");

  // 0xc3 opens a two-byte character, but 0x28 cannot continue one, so the text is broken from its
  // first byte on.
  std::ofstream(dir + "/content", std::ios::binary) << "\xc3\x28\xff";
  const auto text = dispatch("read_file", {{"filePath", dir + "/content"}});
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.json, json_text("Failed to read file " + dir + "/content: stream did not contain valid UTF-8"));
  // Base64 works on bytes and needs no valid text: the three bytes c3 28 ff make exactly four
  // characters, wyj/, without padding.
  EXPECT_EQ(dispatch("read_file_as_base64", {{"filePath", dir + "/content"}}).json, R"("wyj/")");
}

}  // namespace
}  // namespace commands
