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
};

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
    expect_answer(run_good(name, g, g.body), true, g.reply, "good call");

    g = good->second(fixtures);
    json extra = g.body;
    extra["notAKey"] = json::array({1, 2});
    for (const Param& p : std::span(command.params.data(), command.param_count))
      if (!p.key.empty()) extra[std::string(1, static_cast<char>(std::toupper(p.key[0]))) + std::string(p.key.substr(1))] = 7;
    expect_answer(run_good(name, g, extra), true, g.reply, "extra keys");

    std::vector<const Param*> keyed;
    for (const Param& p : std::span(command.params.data(), command.param_count))
      if (reads_key(p.kind)) keyed.push_back(&p);

    if (keyed.empty()) {
      // A command that reads no key takes any body, a bytes payload included.
      g = good->second(fixtures);
      expect_answer(run_good(name, g, g.body, std::vector<std::uint8_t>{1, 2, 3}), true, g.reply, "bytes payload");
      g = good->second(fixtures);
      expect_answer(run_good(name, g, json::array({1})), true, g.reply, "array body");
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
  EXPECT_FALSE(dispatch("service_prompt", json::object()).dispatched);  // its handler has not landed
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
