// Capabilities and the permission authority.
//
// The web UI may call the framework's plugin operations ("plugin:<plugin>|<operation>") only as
// far as the application's capabilities grant them; the program's own commands are not subject to
// this. A capability names the windows it covers (glob patterns over labels) and a list of
// permissions; resolving the capabilities at start-up yields one grant per operation and
// permission, and a plugin call is allowed when one grant of the operation covers the calling
// window. Scopes (allow/deny entries, plugin-specific objects) narrow what an allowed operation
// may touch: a command scope rides on one permission, a global scope on a plugin.
//
// Permission identifiers: "<plugin>:allow-<operation>" (operation in kebab case; core plugins as
// "core:<plugin>:allow-<operation>"), and "<plugin>:scope" for a plugin's global scope. An entry
// is either an identifier or an object {"identifier", "allow", "deny"}.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace framework {

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionEntry {
  std::string identifier;
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;  // applies to the application's own pages
  std::vector<PermissionEntry> permissions;
};

struct Grant {
  std::string command;               // "plugin:fs|read_file"
  bool local = true;                 // execution context: the application's own pages
  std::vector<std::string> windows;  // sorted in byte order
  std::vector<std::string> webviews;
  std::optional<std::size_t> scope;  // index of a command scope
};

// What a permission identifier names.
struct PermissionName {
  std::string plugin;     // "fs", "window", "clipboard-manager"
  std::string operation;  // "read_file"; empty for a global scope
  bool global_scope = false;
};

base::Result<PermissionName> parse_permission_identifier(std::string_view identifier);
// "plugin:" + plugin + "|" + operation.
std::string plugin_command(std::string_view plugin, std::string_view operation);
// A capability file: one capability object.
base::Result<Capability> parse_capability(const nlohmann::json& value);

class Authority {
 public:
  struct Access {
    std::vector<const Scope*> command_scopes;
    const Scope* global_scope = nullptr;
  };

  static base::Result<Authority> resolve(std::span<const Capability> capabilities);

  // Access for `command` from the window `label` (a page of the application when `local`), or the
  // refusal text "Command <command> not allowed by ACL".
  std::expected<Access, std::string> check(std::string_view command, std::string_view label,
                                           bool local = true) const;

  std::vector<std::string> granted_commands() const;
  std::span<const Grant> grants(std::string_view command) const;
  const Scope* global_scope(std::string_view plugin) const;
  const Scope& command_scope(std::size_t index) const { return command_scopes_[index]; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::vector<Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> global_scopes_;
};

}  // namespace framework
