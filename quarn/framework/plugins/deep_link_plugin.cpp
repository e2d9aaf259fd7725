/*
 * Finds links of the configured schemes among command line arguments, remembers the latest ones
 * and makes the desktop send such links to this program. setup has to run first, since it stores
 * the App pointer and the schemes the other methods use. The current links are shared between
 * incoming command lines and page calls, so a mutex guards them. Registration writes a desktop
 * entry and then names it as the handler in the user's association list.
 */
#include "quarn/framework/plugins/deep_link_plugin.h"

#include <glib.h>

#include <fmt/core.h>

#include <array>
#include <fstream>

#include "quarn/framework/app.h"

namespace framework {

std::span<const std::string_view> DeepLinkPlugin::operations() const {
  static constexpr std::array<std::string_view, 4> ops{"get_current", "is_registered", "register", "unregister"};
  return ops;
}

base::Status DeepLinkPlugin::setup(App& app, const nlohmann::json& settings) {
  app_ = &app;
  if (settings.is_object() && settings.contains("desktop") && settings["desktop"].is_object()) {
    const auto& d = settings["desktop"];
    if (d.contains("schemes") && d["schemes"].is_array())
      for (const auto& s : d["schemes"])
        if (s.is_string()) schemes_.push_back(s.get<std::string>());
  }
  // The first argument is the program itself and is left out; the test for an empty list keeps the
  // start from moving past the end.
  std::vector<std::string> rest(app.args().begin() + (app.args().empty() ? 0 : 1), app.args().end());
  std::lock_guard lock(mutex_);
  current_ = links_in(rest);
  return {};
}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  // A link needs the scheme, a colon and at least one more character: for "app", "app:x" is kept,
  // while "app:" and "apple:x" are not. The comparison is case-sensitive.
  for (const auto& a : args)
    for (const auto& s : schemes_)
      if (a.size() > s.size() + 1 && a.starts_with(s) && a[s.size()] == ':') out.push_back(a);
  return out;
}

void DeepLinkPlugin::handle_cli_arguments(const std::vector<std::string>& args) {
  auto links = links_in(args);
  if (links.empty()) return;
  {
    // The lock covers only the assignment and is released before the event goes out, so a listener
    // asking for the current links during delivery would not block on it. Arguments without a link
    // leave the earlier links in place.
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  (void)app_->emit("deep-link-new-url", links);
}

// Escapes in two passes: first for the quoted Exec argument, where a percent sign is doubled so it
// is not read as a field code, then for the entry's string value, which doubles each backslash.
// /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; one original backslash ends up as four.
std::string desktop_exec_quote(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a desktop-entry string, whose escapes apply on top.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string desktop_entry(std::string_view name, const std::filesystem::path& exe,
                          const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
      "MimeType={}\n",
      name, desktop_exec_quote(exe.string()), mime);
}

base::Status DeepLinkPlugin::register_all() {
  if (schemes_.empty()) return {};
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  auto data = app_->paths().resolve(BaseDirectory::Data);
  auto config = app_->paths().resolve(BaseDirectory::Config);
  if (!data) return std::unexpected(data.error());
  if (!config) return std::unexpected(config.error());
  const std::string id = app_->context().identity.identifier + ".desktop";
  const auto apps = *data / "applications";
  std::error_code ec;
  // The error code is not examined here; a folder that could not be made shows up when the file
  // below cannot be opened.
  std::filesystem::create_directories(apps, ec);
  {
    std::ofstream out(apps / id, std::ios::trunc);
    out << desktop_entry(app_->context().identity.product_name, *exe, schemes_);
    if (!out) return base::fail(fmt::format("cannot write {}", (apps / id).string()));
  }
  std::filesystem::create_directories(*config, ec);
  const std::string list = (*config / "mimeapps.list").string();
  GKeyFile* kf = g_key_file_new();
  // A missing list is no obstacle: the key file stays empty and is created by the save. An
  // existing one keeps its other entries and comments.
  g_key_file_load_from_file(kf, list.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  for (const auto& s : schemes_) {
    const std::string type = "x-scheme-handler/" + s;
    g_key_file_set_string(kf, "Default Applications", type.c_str(), id.c_str());
    g_key_file_set_string(kf, "Added Associations", type.c_str(), (id + ";").c_str());
  }
  GError* err = nullptr;
  const bool ok = g_key_file_save_to_file(kf, list.c_str(), &err);
  g_key_file_free(kf);
  if (!ok) {
    // The text is copied before g_clear_error frees it.
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return base::fail(fmt::format("cannot write {}: {}", list, msg));
  }
  return {};
}

void DeepLinkPlugin::handle(std::string_view op, Invocation call) {
  if (op == "get_current") {
    std::lock_guard lock(mutex_);
    // With no links the page gets null, not an empty list.
    if (current_.empty()) return call.resolve(nullptr);
    return call.resolve(current_);
  }
  if (op == "register") {
    auto s = register_all();
    if (!s) return call.reject(s.error().message);
    return call.resolve(nullptr);
  }
  if (op == "is_registered") {
    auto data = app_->paths().resolve(BaseDirectory::Data);
    std::error_code ec;
    // Looks only for the desktop entry, not at the association list. An unresolved data directory
    // short-circuits to false.
    return call.resolve(data && std::filesystem::exists(
                                    *data / "applications" / (app_->context().identity.identifier + ".desktop"), ec));
  }
  call.reject(fmt::format("operation {} is not supported", op));
}

}  // namespace framework
