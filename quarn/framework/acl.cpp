/*
 * Turns capability JSON into a table of grants and answers plugin calls from it. parse_capability
 * reads one object; Authority::resolve then turns its permissions into grants keyed by full
 * command string, or into entries of a plugin's global scope; check matches a caller's label and
 * local flag against those grants. The scope pointers and spans handed out point into the
 * Authority, so they must not outlive it.
 */
#include "quarn/framework/acl.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "quarn/framework/glob.h"

namespace framework {
namespace {

// Plugins that live in the framework's core and are named "core:<plugin>".
constexpr std::array<std::string_view, 9> kCorePlugins{
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

// Underscores and capitals fail as well as an empty name, so "read-file" passes and "read_file"
// does not.
bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::string plugin_command(std::string_view plugin, std::string_view operation) {
  return fmt::format("plugin:{}|{}", plugin, operation);
}

base::Result<PermissionName> parse_permission_identifier(std::string_view identifier) {
  const auto bad = [&] { return base::fail(fmt::format("invalid permission identifier {:?}", identifier)); };
  // The last colon splits, so "core:window:allow-close" gives the prefix "core:window" and the
  // rest "allow-close"; the plugin is then stored as plain "window".
  const std::size_t colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view prefix = identifier.substr(0, colon);
  const std::string_view rest = identifier.substr(colon + 1);
  PermissionName out;
  if (prefix.starts_with("core:")) {
    prefix.remove_prefix(5);
    if (std::ranges::find(kCorePlugins, prefix) == kCorePlugins.end()) return bad();
  } else if (std::ranges::find(kCorePlugins, prefix) != kCorePlugins.end()) {
    return bad();  // core plugins are only named with their "core:" prefix
  }
  // Also refuses a prefix that still holds a colon, such as "a:b" from "a:b:scope".
  if (!valid_name(prefix)) return bad();
  out.plugin = std::string(prefix);
  if (rest == "scope") {
    out.global_scope = true;
    return out;
  }
  if (!rest.starts_with("allow-") || !valid_name(rest.substr(6))) return bad();
  out.operation = std::string(rest.substr(6));
  // Only the operation changes to snake case: "allow-read-file" yields "read_file", while a plugin
  // such as "clipboard-manager" keeps its hyphen.
  std::ranges::replace(out.operation, '-', '_');
  return out;
}

base::Result<Capability> parse_capability(const nlohmann::json& value) {
  if (!value.is_object()) return base::fail("a capability must be an object");
  Capability cap;
  // at() throws when a required key is missing, and value() uses its default only for an absent
  // key, so a key of the wrong type throws too. The catch below turns both into a failed result.
  try {
    cap.identifier = value.at("identifier").get<std::string>();
    cap.description = value.value("description", std::string{});
    cap.windows = value.value("windows", std::vector<std::string>{});
    cap.webviews = value.value("webviews", std::vector<std::string>{});
    cap.local = value.value("local", true);
    for (const auto& p : value.at("permissions")) {
      PermissionEntry entry;
      if (p.is_string()) {
        entry.identifier = p.get<std::string>();
      } else if (p.is_object()) {
        entry.identifier = p.at("identifier").get<std::string>();
        if (p.contains("allow")) entry.allow = p.at("allow").get<std::vector<nlohmann::json>>();
        if (p.contains("deny")) entry.deny = p.at("deny").get<std::vector<nlohmann::json>>();
      } else {
        return base::fail(fmt::format("capability {}: a permission must be a text or an object", cap.identifier));
      }
      cap.permissions.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail(fmt::format("invalid capability: {}", e.what()));
  }
  return cap;
}

base::Result<Authority> Authority::resolve(std::span<const Capability> capabilities) {
  Authority a;
  for (const auto& cap : capabilities) {
    // A malformed pattern stops resolution here; check would merely treat it as matching no
    // window.
    for (const auto& w : cap.windows)
      if (auto g = Glob::parse(w); !g)
        return base::fail(fmt::format("capability {}: {}", cap.identifier, g.error().message));
    std::vector<std::string> windows = cap.windows;
    std::ranges::sort(windows);
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    for (const auto& perm : cap.permissions) {
      auto name = parse_permission_identifier(perm.identifier);
      if (!name) return base::fail(fmt::format("capability {}: {}", cap.identifier, name.error().message));
      if (name->global_scope) {
        // Entries from all capabilities gather in one scope per plugin. No grant is made, so a
        // scope permission alone allows no command.
        Scope& s = a.global_scopes_[name->plugin];
        s.allow.insert(s.allow.end(), perm.allow.begin(), perm.allow.end());
        s.deny.insert(s.deny.end(), perm.deny.begin(), perm.deny.end());
        continue;
      }
      Grant g;
      g.command = plugin_command(name->plugin, name->operation);
      g.local = cap.local;
      g.windows = windows;
      g.webviews = cap.webviews;
      if (!perm.allow.empty() || !perm.deny.empty()) {
        // Kept as an index because the vector may reallocate while later permissions are added,
        // which would leave a pointer dangling.
        g.scope = a.command_scopes_.size();
        a.command_scopes_.push_back(Scope{perm.allow, perm.deny});
      }
      a.grants_[g.command].push_back(std::move(g));
    }
  }
  return a;
}

std::expected<Authority::Access, std::string> Authority::check(std::string_view command,
                                                               std::string_view label,
                                                               bool local) const {
  const auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", command)); };
  const auto it = grants_.find(command);
  if (it == grants_.end()) return refused();
  Access access;
  bool any = false;
  for (const auto& g : it->second) {
    // The flags must be equal: a capability with `local` false covers only calls made with `local`
    // false, not both kinds.
    if (g.local != local) continue;
    const bool covers = std::ranges::any_of(g.windows, [&](const std::string& w) {
      auto glob = Glob::parse(w);
      return glob && glob->matches(label);
    });
    if (!covers) continue;
    any = true;
    // The loop goes on after a match to collect the scopes of all covering grants. One without a
    // scope adds nothing, so an allowed call may have an empty list.
    if (g.scope) access.command_scopes.push_back(&command_scopes_[*g.scope]);
  }
  if (!any) return refused();
  // Keys of grants_ come from plugin_command, so a command found there has this prefix:
  // "plugin:fs|read_file" leaves "fs|read_file", and cutting at the bar gives "fs".
  const std::string_view rest = command.substr(7);  // after "plugin:"
  access.global_scope = global_scope(rest.substr(0, rest.find('|')));
  return access;
}

std::vector<std::string> Authority::granted_commands() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : grants_) out.push_back(name);
  return out;
}

std::span<const Grant> Authority::grants(std::string_view command) const {
  const auto it = grants_.find(command);
  if (it == grants_.end()) return {};
  return it->second;
}

const Scope* Authority::global_scope(std::string_view plugin) const {
  const auto it = global_scopes_.find(plugin);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

}  // namespace framework
