#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "quarn/commands/command_table.h"
#include "quarn/commands/dispatch.h"
#include "quarn/commands/tests/test_app.h"
#include "quarn/workspace/workspace_commands.h"

namespace commands {
namespace {

using nlohmann::json;
using testing::AppEnvironment;
using testing::dispatch;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

std::string json_text(const json& value) { return framework::to_json_text(value); }

// Fresh files and folders for one call each.
class Fixtures {
 public:
  Fixtures() : dir_(AppEnvironment::root() / "tree") { std::filesystem::create_directories(dir_); }

  std::string fresh(const std::string& stem) { return (dir_ / (stem + "-" + std::to_string(++counter_))).string(); }
  std::string file(const std::string& content) {
    const std::string p = fresh("file");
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

struct GoodCall {
  GoodCall(json b, std::string r, std::optional<int> d = std::nullopt)
      : body(std::move(b)), reply(std::move(r)), dialog(d) {}
  json body;
  std::string reply;          // JSON text
  std::optional<int> dialog;  // the response to give the dialog the call opens
  bool ok = true;             // false: `reply` is the rejection value the handler answers
};

// A call that reaches its handler and is answered with the rejection `text`.
GoodCall rejected(json body, const std::string& text) {
  GoodCall g{std::move(body), framework::to_json_text(text)};
  g.ok = false;
  return g;
}

// Dispatches a call that reaches its handler, answering the dialog it opens.
testing::Answer run_good(const std::string& name, const GoodCall& g, json body,
                         std::optional<std::vector<std::uint8_t>> bytes = {}) {
  if (g.dialog) testing::respond_to_next_dialog(*g.dialog);
  return dispatch(name, std::move(body), std::move(bytes));
}

// One successful call per command of the table, with the reply it must give. A command added to
// the table without an entry here fails the table test.
std::map<std::string, std::function<GoodCall(Fixtures&)>, std::less<>> good_calls() {
  return {
      {"file_exists", [](Fixtures& f) { return GoodCall{{{"path", f.file("x")}}, "true"}; }},
      {"read_file", [](Fixtures& f) { return GoodCall{{{"filePath", f.file("héllo")}}, json_text("héllo")}; }},
      {"write_file",
       [](Fixtures& f) { return GoodCall{{{"filePath", f.fresh("new")}, {"content", "written"}}, "null"}; }},
      {"get_file_metadata",
       [](Fixtures& f) {
         const std::string p = f.folder();
         struct stat st{};
         EXPECT_EQ(::stat(p.c_str(), &st), 0);
         return GoodCall{{{"filePath", p}}, R"({"mtime":)" + std::to_string(st.st_mtim.tv_sec) +
                                                R"(,"size":0,"is_file":false,"is_dir":true})"};
       }},
      {"delete_file", [](Fixtures& f) { return GoodCall{{{"filePath", f.file("x")}}, "null"}; }},
      {"delete_directory", [](Fixtures& f) { return GoodCall{{{"dirPath", f.folder()}}, "null"}; }},
      {"create_directory", [](Fixtures& f) { return GoodCall{{{"dirPath", f.fresh("made") + "/a/b"}}, "null"}; }},
      {"read_directory_async",
       [](Fixtures& f) {
         const std::string d = f.folder();
         std::ofstream(d + "/only") << "1";
         return GoodCall{{{"dirPath", d}}, R"(["only"])"};
       }},
      {"read_file_as_base64", [](Fixtures& f) { return GoodCall{{{"filePath", f.file("hello")}}, R"("aGVsbG8=")"}; }},
      {"read_directory",
       [](Fixtures& f) {
         const std::string d = f.folder();
         std::filesystem::create_directory(d + "/sub");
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
      {"get_last_project",
       [](Fixtures&) {
         EXPECT_TRUE(workspace::save_last_project(AppEnvironment::app(), "/the/last one"));
         return GoodCall{json::object(), json_text("/the/last one")};
       }},
      // The agent and session commands, in an application without an agent service: each reaches
      // its handler, which answers as for a service that no longer takes commands.
      {"service_initialize_agent", [](Fixtures&) { return rejected({{"agentId", "claude-code"}}, "channel closed"); }},
      {"service_destroy_instance", [](Fixtures&) { return rejected({{"agentInstanceId", "i"}}, "channel closed"); }},
      {"service_get_agent_info", [](Fixtures&) { return rejected({{"agentInstanceId", "i"}}, "channel closed"); }},
      {"service_set_authenticate_method",
       [](Fixtures&) { return rejected({{"agentInstanceId", "i"}, {"methodId", "m"}}, "channel closed"); }},
      {"service_authenticate",
       [](Fixtures&) { return rejected({{"agentInstanceId", "i"}, {"methodId", "m"}}, "channel closed"); }},
      {"service_list_agents", [](Fixtures&) { return rejected(json::object(), "channel closed"); }},
      {"service_prompt",
       [](Fixtures&) {
         return rejected({{"agentInstanceId", "i"}, {"sessionId", "s"}, {"prompt", json::array()}}, "channel closed");
       }},
      {"service_cancel",
       [](Fixtures&) { return rejected({{"agentInstanceId", "i"}, {"sessionId", "s"}}, "channel closed"); }},
      {"service_set_proxy_model",
       [](Fixtures&) {
         return rejected({{"agentInstanceId", "i"}, {"schema", "openai"}, {"url", "http://127.0.0.1:9"}, {"models", nullptr}},
                         "channel closed");
       }},
      {"service_new_session",
       [](Fixtures&) {
         return rejected({{"agentInstanceId", "i"}, {"agentId", "a"}, {"projectPath", "/p"}, {"mcpServers", json::array()}},
                         "Failed after 3 attempts: channel closed");
       }},
      {"service_load_session",
       [](Fixtures&) {
         return rejected({{"agentInstanceId", "i"}, {"agentId", "a"}, {"sessionId", "s"}, {"projectPath", "/p"}},
                         "channel closed");
       }},
      {"service_get_session_modes", [](Fixtures&) { return rejected({{"sessionId", "s"}}, "channel closed"); }},
      {"get_session_modes",
       [](Fixtures&) {
         return GoodCall{{{"sessionId", "s"}},
                         R"({"current_mode_id":"ask","available_modes":[{"id":"ask","name":"Ask",)"
                         R"("description":"Request permission before making changes"}]})"};
       }},
      {"service_set_session_mode",
       [](Fixtures&) { return rejected({{"sessionId", "s"}, {"modeId", "m"}}, "channel closed"); }},
      {"service_set_session_model",
       [](Fixtures&) { return rejected({{"sessionId", "s"}, {"modelId", "m"}}, "channel closed"); }},
      {"service_update_session_mcp_servers",
       [](Fixtures&) {
         return rejected({{"sessionId", "s"}, {"action", "add"}, {"servers", json::array()}}, "channel closed");
       }},
      {"set_session_mode",
       [](Fixtures&) {
         return rejected({{"sessionId", "s"}, {"modeId", "m"}},
                         "set_session_mode is deprecated; use service_set_session_mode");
       }},
      {"service_list_sessions_all", [](Fixtures&) { return rejected(json::object(), "channel closed"); }},
      {"service_list_sessions_for_project",
       [](Fixtures&) { return rejected({{"projectPath", "/p"}}, "channel closed"); }},
      {"service_claude_load_session_history",
       [](Fixtures&) { return rejected({{"sessionId", "s"}, {"projectId", "p"}}, "channel closed"); }},
      {"service_remove_session", [](Fixtures&) { return rejected({{"sessionId", "s"}}, "channel closed"); }},
      {"service_revert_to_message",
       [](Fixtures&) {
         return rejected({{"sessionId", "s"}, {"claudeSessionId", "c"}, {"cwd", "/p"}, {"conversationIndex", 0}},
                         "channel closed");
       }},
      {"service_get_session_messages",
       [](Fixtures&) { return rejected({{"claudeSessionId", "c"}, {"cwd", "/p"}}, "channel closed"); }},
      {"agent_permission_respond",
       [](Fixtures&) {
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
std::optional<WrongType> wrong_type_for(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return WrongType{42, "invalid type: integer `42`, expected a string"};
    case ArgKind::text_list:
    case ArgKind::json_list: return WrongType{"x", "invalid type: string \"x\", expected a sequence"};
    case ArgKind::flag: return WrongType{1, "invalid type: integer `1`, expected a boolean"};
    case ArgKind::small_count:
    case ArgKind::optional_small_count: return WrongType{65536, "invalid value: integer `65536`, expected u16"};
    case ArgKind::optional_count: return WrongType{-1, "invalid value: integer `-1`, expected u64"};
    default: return std::nullopt;
  }
}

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

std::string rejection(std::string_view key, std::string_view command, const std::string& detail) {
  return json_text(invalid_args(key, command, detail));
}

// Names that differ from a real one only a little: none of them is a command.
std::vector<std::string> near_misses(std::string_view name) {
  std::string capital(name);
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {capital, upper, std::string(name) + " ", " " + std::string(name), std::string(name.substr(0, name.find('_'))),
          std::string(name.substr(0, name.size() - 1)), std::string(name) + "s"};
}

TEST(CommandTable, EveryCommandFollowsTheArgumentRules) {
  Fixtures fixtures;
  const auto calls = good_calls();
  for (const Command& command : command_table()) {
    const std::string name(command.name);
    SCOPED_TRACE(name);
    const auto good = calls.find(name);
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

    GoodCall g = good->second(fixtures);
    expect_answer(run_good(name, g, g.body), g.ok, g.reply, "good call");

    g = good->second(fixtures);
    json extra = g.body;
    extra["notAKey"] = json::array({1, 2});
    for (const Param& p : std::span(command.params.data(), command.param_count))
      if (!p.key.empty()) extra[std::string(1, static_cast<char>(std::toupper(p.key[0]))) + std::string(p.key.substr(1))] = 7;
    expect_answer(run_good(name, g, extra), g.ok, g.reply, "extra keys");

    std::vector<const Param*> keyed;
    for (const Param& p : std::span(command.params.data(), command.param_count))
      if (reads_key(p.kind)) keyed.push_back(&p);

    if (keyed.empty()) {
      // A command that reads no key takes any body, a bytes payload included.
      g = good->second(fixtures);
      expect_answer(run_good(name, g, g.body, std::vector<std::uint8_t>{1, 2, 3}), g.ok, g.reply, "bytes payload");
      g = good->second(fixtures);
      expect_answer(run_good(name, g, json::array({1})), g.ok, g.reply, "array body");
    } else {
      const std::string first(keyed.front()->key);
      expect_answer(dispatch(name, g.body, std::vector<std::uint8_t>{1, 2, 3}), false,
                    rejection(first, name,
                              "command " + name + " expected a value for key " + first +
                                  " but the IPC call used a bytes payload"),
                    "bytes payload");
      if (required(keyed.front()->kind)) {
        // Only the first missing key is named, also when all are missing.
        expect_answer(dispatch(name, json::object()), false,
                      rejection(first, name, "command " + name + " missing required key " + first), "empty body");
        expect_answer(dispatch(name, json::array({1})), false,
                      rejection(first, name, "command " + name + " missing required key " + first), "array body");
      }
      for (const Param* p : keyed) {
        const std::string key(p->key);
        SCOPED_TRACE(key);
        g = good->second(fixtures);
        json body = g.body;
        if (required(p->kind)) {
          body.erase(key);
          expect_answer(dispatch(name, body), false,
                        rejection(key, name, "command " + name + " missing required key " + key), "key missing");
        }
        const auto wrong = wrong_type_for(p->kind);
        if (!wrong && p->kind != ArgKind::json_value && p->kind != ArgKind::optional_json_value)
          ADD_FAILURE() << "no wrong-type case for this kind";
        if (wrong) {
          body = g.body;
          body[key] = wrong->value;
          expect_answer(dispatch(name, body), false, rejection(key, name, wrong->detail), "wrong type");
        }
        if (p->kind == ArgKind::text) {
          body = g.body;
          body[key] = nullptr;
          expect_answer(dispatch(name, body), false, rejection(key, name, "invalid type: null, expected a string"),
                        "null text");
        }
      }
    }

    for (const std::string& miss : near_misses(command.name)) {
      if (find_command(miss) != nullptr) continue;
      const auto a = dispatch(miss, g.body);
      EXPECT_FALSE(a.dispatched) << "'" << miss << "'";
    }
  }
}

TEST(CommandTable, NamesAreExactBytes) {
  EXPECT_FALSE(dispatch(std::string("read_file_as_base64\0", 20), json::object()).dispatched);
  EXPECT_FALSE(dispatch("", json::object()).dispatched);
  EXPECT_TRUE(dispatch("service_prompt", json::object()).dispatched);
  EXPECT_FALSE(dispatch("service_prompt\n", json::object()).dispatched);
}

TEST(LastProject, RoundTripThroughTheDispatcher) {
  const auto saved = dispatch("save_last_project", {{"workspace", "/home/u/proj ü"}});
  ASSERT_TRUE(saved.ok) << saved.json;
  const auto file = *AppEnvironment::app()->paths().app_data() / workspace::kLastProjectFile;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/home/u/proj ü");
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, json_text("/home/u/proj ü"));

  ASSERT_TRUE(dispatch("save_last_project", {{"workspace", ""}}).ok);
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, json_text("/home/u/proj ü"));

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "  \n";
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, "null");
  std::filesystem::remove(file);
  EXPECT_EQ(dispatch("get_last_project", json::object()).json, "null");
}

TEST(FileCommands, RepliesOfInvalidUtf8NamesAndContent) {
  Fixtures fixtures;
  const std::string dir = fixtures.folder();
  const std::string bad_name = dir + "/bad\xff.bin";
  std::ofstream(bad_name, std::ios::binary) << "\xc3\x28\xff";
  const auto listed = dispatch("read_directory", {{"dirPath", dir}});
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.json, R"([{"name":"bad�.bin","path":")" + dir + R"(/bad�.bin","isDirectory":false}])");
  EXPECT_EQ(dispatch("read_directory_async", {{"dirPath", dir}}).json, "[]");

  std::ofstream(dir + "/content", std::ios::binary) << "\xc3\x28\xff";
  const auto text = dispatch("read_file", {{"filePath", dir + "/content"}});
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.json, json_text("Failed to read file " + dir + "/content: stream did not contain valid UTF-8"));
  EXPECT_EQ(dispatch("read_file_as_base64", {{"filePath", dir + "/content"}}).json, R"("wyj/")");
}

}  // namespace
}  // namespace commands
