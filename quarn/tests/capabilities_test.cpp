// The grants of the program's capabilities, as the permission authority resolves them.
#include <gtest/gtest.h>

#include <map>

#include "quarn/app_context.h"
#include "quarn/framework/plugins/basic_plugins.h"
#include "quarn/framework/plugins/fs_plugin.h"
#include "quarn/framework/plugins/shell_plugin.h"

namespace quarn {
namespace {

// Resolves the capabilities once, on first use, and keeps the result until the process ends. The
// tests below share this one object, so the scope pointers they take from check() are not tied to
// a temporary authority.
const framework::Authority& authority() {
  static const framework::Authority a = [] {
    const auto caps = app_capabilities();
    auto r = framework::Authority::resolve(caps);
    EXPECT_TRUE(r);
    return std::move(*r);
  }();
  return a;
}

TEST(Capabilities, GrantExactly153OperationsByPlugin) {
  const auto commands = authority().granted_commands();
  EXPECT_EQ(commands.size(), 153u);
  std::map<std::string, int> per_plugin;
  // Command names look like "plugin:fs|read_file". The prefix "plugin:" has 7 characters and the
  // bar stands at index 9, so substr(7, 2) gives "fs".
  for (const auto& c : commands) per_plugin[c.substr(7, c.find('|') - 7)]++;
  const std::map<std::string, int> expected = {
      {"app", 7},    {"clipboard-manager", 1}, {"deep-link", 1}, {"event", 4},  {"fs", 16},
      {"global-shortcut", 4}, {"image", 5},    {"log", 1},       {"machine-uid", 1}, {"menu", 22},
      {"opener", 3}, {"path", 8},              {"resources", 1}, {"shell", 3},  {"store", 14},
      {"secret-store", 8}, {"tray", 11},       {"webview", 5},   {"window", 38}};
  // Comparing whole maps also catches a plugin that gains its first grant, not just a changed
  // number. The expected counts add up to the 153 checked above, so a new grant means changing
  // both.
  EXPECT_EQ(per_plugin, expected);
}

// Runs the same table for the main window and for a window with a generated label, so a grant tied
// to one label alone fails here. A refusal must also carry the exact message, with the full
// command name in it.
TEST(Capabilities, EveryWindowHoldsTheGrantsOfMainAndNothingBeyondThem) {
  struct Case {
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:fs|read_text_file", true},        {"plugin:window|start_dragging", true},
      {"plugin:event|listen", true},             {"plugin:secret-store|save_store_record", true},
      {"plugin:webview|create_webview_window", true},
      {"plugin:secret-store|remove_store_record", false}, {"plugin:secret-store|remove_secret", false},
      {"plugin:fs|stat", false},                 {"plugin:fs|read", false},
      {"plugin:shell|kill", false},              {"plugin:shell|stdin_write", false},
      {"plugin:os|platform", false},             {"plugin:window|create", false},
      {"plugin:window|set_size", false},         {"plugin:window|set_decorations", false},
      {"plugin:dialog|open", false},
  };
  for (const char* label : {"main", "NewWindow-1b4e28ba-2fa1-11d2-883f-0016d3cca427"})
    for (const auto& c : cases) {
      auto r = authority().check(c.command, label);
      EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << label;
      // error() may only be read when the result holds no value; a command wrongly allowed has
      // already been reported by the line above.
      if (!c.allowed && !r) {
        EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
      }
    }
}

TEST(Capabilities, ShellScopesNameTheirProgramsPerOperation) {
  auto execute = authority().check("plugin:shell|execute", "main");
  auto spawn = authority().check("plugin:shell|spawn", "main");
  ASSERT_TRUE(execute && spawn);
  // Programs are looked up by the name the scope gives them, not by their executable:
  // "which-command" yields "which", while asking for "which" itself is refused below.
  EXPECT_EQ(framework::resolve_scoped_program(execute->command_scopes, "which-command", true).value(), "which");
  EXPECT_EQ(framework::resolve_scoped_program(execute->command_scopes, "x-terminal-emulator", true).value(),
            "x-terminal-emulator");
  EXPECT_FALSE(framework::resolve_scoped_program(execute->command_scopes, "which", true));
  EXPECT_TRUE(framework::resolve_scoped_program(spawn->command_scopes, "code.cmd", true));
  // "Open in IDE" on Linux starts the first of these that starts.
  for (const char* ide : {"code", "cursor", "idea"})
    EXPECT_TRUE(framework::resolve_scoped_program(spawn->command_scopes, ide, true)) << ide;
  // Each operation has its own list: "code.cmd" may be spawned, as checked above, but not
  // executed.
  EXPECT_FALSE(framework::resolve_scoped_program(execute->command_scopes, "code.cmd", true));
  EXPECT_FALSE(framework::resolve_scoped_program(spawn->command_scopes, "git", true));
}

TEST(Capabilities, OpenerScopes) {
  auto url = authority().check("plugin:opener|open_url", "main");
  auto path = authority().check("plugin:opener|open_path", "main");
  ASSERT_TRUE(url && path);
  // The address patterns are read from the global scope, whereas the path check below uses the
  // scopes of its command. scope_allows() takes a list, so the single pointer is wrapped in one.
  const std::vector<const framework::Scope*> url_scope{url->global_scope};
  const std::pair<const char*, bool> urls[] = {
      {"https://example.com/x", true}, {"http://localhost:3000/", true}, {"mailto:a@b.c", true},
      {"tel:+4912345", true},          {"ftp://example.com/", false},    {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [u, ok] : urls) EXPECT_EQ(framework::scope_allows(url_scope, "url", u, false), ok) << u;
  // Unlike addresses, paths are not narrowed to certain folders: an arbitrary absolute path
  // passes.
  EXPECT_TRUE(framework::scope_allows(path->command_scopes, "path", "/any/path/at/all.txt", true));
}

TEST(Capabilities, FileSystemScopeAllowsHomeAndTemporaryFilesButNotKeyFolders) {
  auto read = authority().check("plugin:fs|read_file", "main");
  ASSERT_TRUE(read && read->global_scope);
  ::setenv("HOME", "/home/tester", 1);
  // HOME is set before the resolver and the scope are built, so the cases below do not depend on
  // the home folder of whoever runs the test.
  const framework::PathResolver paths{std::string(kIdentifier)};
  const auto scope = framework::FsScope::from(read->global_scope, paths, false);
  // The key folders lie inside the home folder, whose other contents are allowed, so a denial has
  // to win over the wider permission. The home folder itself is refused although files beneath it
  // pass, and drive letters are told apart: D: passes, H: does not.
  const std::pair<const char*, bool> cases[] = {
      {"/home/tester/project/src/main.rs", true},
      {"/home/tester/.config/quarn/settings.json", true},  // names with a leading dot need no literal dot
      {"/home/tester/.claude/settings.json", true},
      {"/home/tester/.ssh/id_ed25519", false},
      {"/home/tester/.aws/credentials", false},
      {"/home/tester/.gnupg/private-keys-v1.d/x", false},
      {"/home/tester/.docker/config.json", false},
      {"/home/tester", false},
      {"/tmp/scratch/a.txt", true},
      {"/etc/passwd", false},
      {"/home/other/x", false},
      {"D:/work/x.txt", true},
      {"H:/work/x.txt", false},
  };
  for (const auto& [p, ok] : cases) EXPECT_EQ(scope.allows(p), ok) << p;
}

TEST(Capabilities, PathsAreResolvedBeforeTheScopeSeesThem) {
  // "a/.." cancels out and "." disappears, which leaves a path in .ssh. Matched as written, it
  // would seem to lie under the folder "a" and could slip past the denial of the key folder.
  EXPECT_EQ(framework::resolve_for_scope("/home/tester/a/../.ssh/./id").string(), "/home/tester/.ssh/id");
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto tmp = std::filesystem::temp_directory_path() / ("quarn-scope-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_symlink(tmp / "real", tmp / "link");
  // f.txt is never created, so links must be followed in the part that exists and the rest
  // appended. The expected side uses canonical() because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(framework::resolve_for_scope(tmp / "link" / "f.txt"), std::filesystem::canonical(tmp) / "real" / "f.txt");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace quarn
