/*
 * Checks how permission identifiers are parsed and how capabilities resolve into an authority that
 * allows or refuses a command for a window. Refusals are checked down to their exact message, and
 * grants down to the scopes they carry.
 */
#include "quarn/framework/acl.h"

#include <gtest/gtest.h>

namespace framework {
namespace {

TEST(Permissions, IdentifiersNameOperationsAndScopes) {
  struct Case {
    const char* id;
    const char* plugin;
    const char* op;
    bool scope;
  };
  // Hyphens become underscores in the operation only; the plugin name "clipboard-manager" keeps
  // its own. A "core:" prefix is dropped from the plugin name.
  const Case ok[] = {
      {"fs:allow-read-text-file-lines-next", "fs", "read_text_file_lines_next", false},
      {"core:window:allow-start-dragging", "window", "start_dragging", false},
      {"core:event:allow-listen", "event", "listen", false},
      {"clipboard-manager:allow-write-text", "clipboard-manager", "write_text", false},
      {"fs:scope", "fs", "", true},
      {"opener:scope", "opener", "", true},
  };
  for (const auto& c : ok) {
    auto n = parse_permission_identifier(c.id);
    ASSERT_TRUE(n) << c.id;
    EXPECT_EQ(n->plugin, c.plugin);
    EXPECT_EQ(n->operation, c.op);
    EXPECT_EQ(n->global_scope, c.scope);
  }
  // In order: no permission part, no "allow-", a deny form, a core plugin without its prefix, a
  // prefix on a plugin that takes none, an uppercase operation, an empty operation and an
  // uppercase plugin.
  for (const char* bad : {"fs", "fs:read-file", "fs:deny-read-file", "window:allow-close", "core:fs:allow-x",
                          "core:window:allow-Close", "fs:allow-", "Fs:allow-read"})
    EXPECT_FALSE(parse_permission_identifier(bad)) << bad;
}

TEST(Authority, GrantsCoverTheirWindowsAndCarryTheirScopes) {
  Capability main;
  main.identifier = "main-only";
  main.windows = {"main"};
  main.permissions = {{"fs:allow-read-file", {}, {}},
                      {"shell:allow-execute", {nlohmann::json{{"name", "git"}, {"cmd", "git"}}}, {}},
                      {"fs:scope", {nlohmann::json{{"path", "/tmp/**"}}}, {nlohmann::json{{"path", "/tmp/x/**"}}}}};
  Capability all;
  all.identifier = "all";
  all.windows = {"*"};
  all.permissions = {{"core:window:allow-start-dragging", {}, {}}};
  const Capability caps[] = {main, all};
  auto a = Authority::resolve(caps);
  ASSERT_TRUE(a) << a.error().message;

  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  // "NewWindow-1" matches only the "*" capability, so it may drag but not read files, while "main"
  // gets the grants of both. No capability grants write_file.
  const Case cases[] = {
      {"plugin:fs|read_file", "main", true},
      {"plugin:fs|read_file", "NewWindow-1", false},
      {"plugin:window|start_dragging", "NewWindow-1", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:fs|write_file", "main", false},
  };
  for (const auto& c : cases) {
    auto r = a->check(c.command, c.window);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // The same command and window pass above; only the non-local origin makes the difference.
  EXPECT_FALSE(a->check("plugin:fs|read_file", "main", /*local=*/false));

  auto exec = a->check("plugin:shell|execute", "main");
  ASSERT_TRUE(exec);
  ASSERT_EQ(exec->command_scopes.size(), 1u);
  EXPECT_EQ(exec->command_scopes[0]->allow[0]["cmd"], "git");
  // The read permission has no scope of its own; the deny entry comes from the separate "fs:scope"
  // permission.
  auto read = a->check("plugin:fs|read_file", "main");
  ASSERT_TRUE(read && read->global_scope);
  EXPECT_EQ(read->global_scope->deny.size(), 1u);
}

TEST(Authority, AMalformedCapabilityFailsTheResolution) {
  Capability bad;
  bad.identifier = "bad";
  // The bracket in the window pattern is never closed. The pattern is then made valid, so that the
  // second failure can come only from the identifier, which lacks "allow-".
  bad.windows = {"[main"};
  bad.permissions = {{"fs:allow-read-file", {}, {}}};
  EXPECT_FALSE(Authority::resolve(std::span<const Capability>(&bad, 1)));
  bad.windows = {"*"};
  bad.permissions = {{"fs:read-file", {}, {}}};
  EXPECT_FALSE(Authority::resolve(std::span<const Capability>(&bad, 1)));
}

}  // namespace
}  // namespace framework
