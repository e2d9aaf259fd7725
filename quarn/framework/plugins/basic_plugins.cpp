/*
 * Answers page calls with services of the Linux desktop: clipboard, system information, the
 * machine id and opening files or links. Each handler takes an Invocation, reads its arguments
 * from the JSON body and ends in one resolve or reject. The opener checks URLs and paths with
 * scope_allows before it starts a program through spawn_detached. The updater plugin has no
 * operations and just keeps its settings for other code to read.
 */
#include "quarn/framework/plugins/basic_plugins.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <fstream>

#include "quarn/framework/app.h"
#include "quarn/framework/file_manager.h"
#include "quarn/framework/glob.h"
#include "quarn/framework/log.h"

namespace framework {

using nlohmann::json;

// The arguments go to the program directly, with no shell in between, so spaces and quotes in them
// need no escaping. True means that the program started, not that it succeeded.
bool spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns. The
  // const_cast only satisfies GLib's signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // GLib finds the end of the list by this null pointer.
  args.push_back(nullptr);
  GError* err = nullptr;
  const gboolean ok = g_spawn_async(nullptr, args.data(), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                             G_SPAWN_STDERR_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &err);
  if (!ok) {
    log::warn(log::kCoreTarget, "cannot start {}: {}", argv.empty() ? "" : argv[0], err ? err->message : "");
    g_clear_error(&err);
  }
  return ok;
}

// A deny in any scope beats an allow in any other, whatever their order. With no scopes, or none
// that match, the answer is false.
bool scope_allows(const std::vector<const Scope*>& scopes, std::string_view key, std::string_view value,
                  bool literal_separator) {
  GlobOptions o;
  o.literal_separator = literal_separator;
  auto matches = [&](const std::vector<json>& entries) {
    for (const auto& e : entries) {
      // Entries without a text under the key are passed over, so a "path" entry has no bearing on
      // a "url" check.
      if (!e.is_object() || !e.contains(key) || !e[std::string(key)].is_string()) continue;
      auto g = Glob::parse(e[std::string(key)].get<std::string>());
      if (g && g->matches(value, o)) return true;
    }
    return false;
  };
  bool allowed = false;
  for (const Scope* s : scopes) {
    if (s == nullptr) continue;
    if (matches(s->deny)) return false;
    // An allow does not return early, because a later scope may still deny the value.
    allowed = allowed || matches(s->allow);
  }
  return allowed;
}

base::Status UpdaterPlugin::setup(App&, const json& settings) {
  // A copy is kept, since the reference is the caller's; without settings in the context it is
  // null.
  settings_ = settings;
  return {};
}

std::span<const std::string_view> MachineUidPlugin::operations() const {
  static constexpr std::array<std::string_view, 1> ops{"get_machine_uid"};
  return ops;
}

void MachineUidPlugin::handle(std::string_view, Invocation call) {
  // The first file with a non-empty first line wins; the D-Bus copy serves systems that lack the
  // first.
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(f);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return call.resolve(id);
  }
  call.resolve(nullptr);
}

std::span<const std::string_view> ClipboardPlugin::operations() const {
  static constexpr std::array<std::string_view, 2> ops{"read_text", "write_text"};
  return ops;
}

void ClipboardPlugin::handle(std::string_view op, Invocation call) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (op == "write_text") {
    auto text = arg_string(call.body, "text");
    if (!text) return call.reject(text.error().message);
    gtk_clipboard_set_text(cb, text->c_str(), static_cast<gint>(text->size()));
    // Asks the clipboard manager to keep the text, which would otherwise vanish when this process
    // exits.
    gtk_clipboard_store(cb);
    return call.resolve(nullptr);
  }
  // GTK runs the main loop while it waits for the owner of the clipboard, so other main-thread
  // callbacks can run before this returns.
  gchar* text = gtk_clipboard_wait_for_text(cb);
  // No text on the clipboard, an image for example, is an ordinary answer of null and not an
  // error.
  if (text == nullptr) return call.resolve(nullptr);
  std::string out(text);
  g_free(text);
  call.resolve(out);
}

json OsInfoPlugin::info() {
  utsname u{};
  uname(&u);
  char host[256] = {0};
  // The last byte is never handed out, so the zero-filled buffer stays terminated even when the
  // name is cut short.
  gethostname(host, sizeof host - 1);
  const char* const* langs = g_get_language_names();
  std::string locale = langs && langs[0] ? langs[0] : "C";
  // Turns the POSIX form into the one web pages expect: "de_DE.UTF-8" loses its encoding, then
  // becomes "de-DE".
  if (const auto dot = locale.find('.'); dot != std::string::npos) locale.resize(dot);
  std::replace(locale.begin(), locale.end(), '_', '-');
  return json{{"platform", "linux"},  {"family", "unix"},  {"type", "linux"},   {"version", u.release},
              {"arch", u.machine},    {"eol", "\n"},       {"exeExtension", ""}, {"hostname", host},
              {"locale", locale}};
}

std::span<const std::string_view> OsInfoPlugin::operations() const {
  static constexpr std::array<std::string_view, 9> ops{
      "arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version", "eol"};
  return ops;
}

void OsInfoPlugin::handle(std::string_view op, Invocation call) {
  const json i = info();
  if (op == "os_type") return call.resolve(i["type"]);
  if (op == "exe_extension") return call.resolve(i["exeExtension"]);
  // The remaining operation names equal their keys in info(). A new operation needs a key of the
  // same name or a line above, because reading a missing key from a const json object is
  // undefined.
  call.resolve(i[std::string(op)]);
}

std::string OsInfoPlugin::page_script() const {
  // The JSON text doubles as a JavaScript literal. defineProperty makes the property read-only by
  // default and freeze does the same for its members, so page scripts cannot change the values.
  return fmt::format("Object.defineProperty(window, '__QUARN_OS__', {{ value: Object.freeze({}) }});\n",
                     to_json_text(info()));
}

std::span<const std::string_view> OpenerPlugin::operations() const {
  static constexpr std::array<std::string_view, 3> ops{"open_path", "open_url", "reveal_item_in_dir"};
  return ops;
}

void OpenerPlugin::handle(std::string_view op, Invocation call) {
  // A null "with" counts as absent, so pages may always send the key.
  if (call.body.is_object() && call.body.contains("with") && !call.body["with"].is_null())
    return call.reject("opening with a chosen program is not supported");
  if (op == "open_url") {
    auto url = arg_string(call.body, "url");
    if (!url) return call.reject(url.error().message);
    // URLs are checked against the plugin's global scope, paths below against the scopes of the
    // command. The last argument differs too: false for URLs, true for paths.
    if (!scope_allows({call.access.global_scope}, "url", *url, false))
      return call.reject("Not allowed to open url " + *url);
    if (!spawn_detached({"xdg-open", *url})) return call.reject("cannot start xdg-open");
    return call.resolve(nullptr);
  }
  if (op == "open_path") {
    auto path = arg_string(call.body, "path");
    if (!path) return call.reject(path.error().message);
    if (!scope_allows(call.access.command_scopes, "path", *path, true))
      return call.reject("Not allowed to open path " + *path);
    if (!spawn_detached({"xdg-open", *path})) return call.reject("cannot start xdg-open");
    return call.resolve(nullptr);
  }
  // reveal_item_in_dir: the file manager shows the items selected; without one, their folder opens.
  std::vector<std::string> paths;
  // "path" and "paths" may come together and are joined, the single one first; elements that are
  // not strings are ignored.
  if (auto p = arg_optional_string(call.body, "path")) paths.push_back(*p);
  if (call.body.is_object() && call.body.contains("paths") && call.body["paths"].is_array())
    for (const auto& p : call.body["paths"])
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) return call.reject("missing required key path");
  const bool shown = show_items_selected(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
  // The fallback uses the first item alone: /home/a/x.txt opens /home/a, even when other items lie
  // elsewhere.
  if (!shown && !spawn_detached({"xdg-open", std::filesystem::path(paths.front()).parent_path().string()}))
    return call.reject("cannot reveal the item");
  call.resolve(nullptr);
}

}  // namespace framework
