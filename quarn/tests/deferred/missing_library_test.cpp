// A deferred library (quarn/deferred_library.h) that cannot be loaded fails the command that needs
// it, with the loader's reason, and nothing else: the program goes on, and the next command that
// needs it fails the same way. The test runs with LD_LIBRARY_PATH naming a folder where each
// library's name is a file that is no library (made here, before the first call, in the folder the
// build made).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quarn/commands/tests/test_app.h"
#include "quarn/updater/codex_installer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kUnloadable = QUARN_UNLOADABLE_LIBRARIES;
const std::vector<std::string> kSonames = {"libgit2.so.1.5", "libcurl.so.4", "libarchive.so.13"};

// The text the binder gives for `soname`, as the loader explains the file in its way.
std::string cannot_load(const std::string& soname) {
  return soname + " could not be loaded: " + (kUnloadable / soname).string() + ": invalid ELF header";
}

class UnloadableLibraries : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::create_directories(kUnloadable);
    // Longer than an ELF header, so that the loader reads the header and refuses it.
    for (const auto& soname : kSonames) {
      std::ofstream out(kUnloadable / soname);
      for (int i = 0; i < 8; ++i) out << "this file is no shared library\n";
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kLibraries = ::testing::AddGlobalTestEnvironment(new UnloadableLibraries);
[[maybe_unused]] ::testing::Environment* const kApp =
    ::testing::AddGlobalTestEnvironment(new commands::testing::AppEnvironment);

struct Case {
  const char* soname;
  std::function<std::string()> call;  // what the program answers (a command's rejection, an error)
};

// A rejection's text, or the reply of a command that answers a failure as its result.
std::string answer_text(const commands::testing::Answer& a, bool rejected) {
  EXPECT_TRUE(a.dispatched);
  EXPECT_EQ(a.ok, !rejected) << a.json;
  const json value = json::parse(a.json, nullptr, false);
  return value.is_string() ? value.get<std::string>() : a.json;
}

TEST(MissingDeferredLibrary, FailsEachCommandThatNeedsItAndTheProgramGoesOn) {
  const fs::path root = commands::testing::AppEnvironment::root();
  const std::vector<Case> cases{
      {"libgit2.so.1.5",
       [&] {
         fs::create_directories(root / "folder");
         return answer_text(commands::testing::dispatch("git_is_repo", {{"repoPath", (root / "folder").string()}}), true);
       }},
      // The MCP test answers {"success": false, "error": ...} at once, not at its deadline.
      {"libcurl.so.4",
       [] {
         const auto reply = answer_text(commands::testing::dispatch("test_mcp_http_server",
                                                                    {{"config", {{"server_type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}}}),
                                        false);
         EXPECT_EQ(json::parse(reply, nullptr, false).value("success", true), false) << reply;
         return reply;
       }},
      // Start-up's install of the shipped codex-acp archive.
      {"libarchive.so.13",
       [&] {
         fs::create_directories(root / "shipped" / "codex-acp");
         std::ofstream(root / "shipped" / "codex-acp" / "codex-acp-1.0.0-x86_64-unknown-linux-gnu.zip") << "PK";
         auto installed = quarn::updater::install_codex_acp(root / "shipped", root / "home");
         EXPECT_FALSE(installed.has_value());
         return installed ? std::string() : installed.error().message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_PRED_FORMAT2(::testing::IsSubstring, cannot_load(c.soname), c.call());
    // A command that needs none of them still answers.
    auto plain = commands::testing::dispatch("pty_close_terminal", {{"terminalId", "none"}});
    EXPECT_TRUE(plain.ok) << plain.json;
  }
}

}  // namespace
