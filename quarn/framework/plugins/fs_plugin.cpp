/*
 * Gives pages file access limited by path patterns. Each call compiles its scope into allow and
 * deny globs, turns the requested path into an absolute, link-resolved one and matches that before
 * use. Watches are set up directly in handle(), while the other operations run on the blocking
 * pool and answer from there. Open files, line readers and watches live in the shared
 * ResourceTable, and the page refers to them by id in later calls. That table must already be
 * managed by App when a call arrives.
 */
#include "quarn/framework/plugins/fs_plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <fstream>

#include "platform/fs_watch.h"
#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/resources.h"

namespace framework {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Owns the descriptor and closes it when the last reference goes, so a write that still holds the
// resource keeps the descriptor open.
class FileResource final : public Resource {
 public:
  explicit FileResource(int f) : fd(f) {}
  ~FileResource() override {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Keeps the stream open between calls, so each request for a line continues where the last one
// stopped.
class LinesResource final : public Resource {
 public:
  std::ifstream in;
};

class WatchResource final : public Resource {
 public:
  ~WatchResource() override {
    // Dropping the resource is what ends its watches; unwatch needs no further step than closing
    // the table entry.
    for (auto& w : watches) w->stop();
  }
  std::vector<std::unique_ptr<platform::FsWatch>> watches;
};

// Going through unsigned char makes byte 0xFF the number 255; a signed char would give -1.
json bytes_json(const std::string& s) {
  json out = json::array();
  for (const unsigned char c : s) out.push_back(c);
  return out;
}

// Takes the data as a text or as an array of integers, the form bytes_json produces. One element
// that is no integer refuses the whole array, so no partial data is written.
std::optional<std::string> bytes_arg(const json& body, std::string_view key) {
  if (!body.is_object() || !body.contains(key)) return std::nullopt;
  const auto& v = body[std::string(key)];
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_integer()) return std::nullopt;
    // The cast keeps the low eight bits: 255 becomes byte 0xFF, and 256 would become 0.
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

// Yields an object in every case, because value() on JSON that is no object throws. Callers can
// read options without testing for their presence.
json options_of(const json& body) {
  return body.is_object() && body.contains("options") && body["options"].is_object() ? body["options"] : json::object();
}

// The page's name for a kind of change.
const char* watch_kind(platform::FsEventKind kind) {
  // Metadata changes are reported as "modify" too. The last return serves values outside the
  // listed kinds.
  switch (kind) {
    case platform::FsEventKind::Create: return "create";
    case platform::FsEventKind::Modify: return "modify";
    case platform::FsEventKind::Metadata: return "modify";
    case platform::FsEventKind::Remove: return "remove";
    case platform::FsEventKind::Rename: return "rename";
    case platform::FsEventKind::RenameFrom: return "moved-out";
    case platform::FsEventKind::RenameTo: return "moved-in";
  }
  return "other";
}

// What one watched path reports: a path that names a file watches the folder holding it (that
// folder's own entries) and keeps that file's events; a folder watched without `recursive` is
// watched alone and keeps the events of its own entries.
struct WatchFilter {
  fs::path target;
  bool file = false;
  bool recursive = false;
  // For the folder /d without recursion, /d and /d/a pass but /d/s/a does not. With recursion
  // everything passes, so the filter relies on the watch reporting only what lies below its root.
  // The file test comes first, which makes `recursive` irrelevant for a file.
  bool wants(const fs::path& p) const {
    if (file) return p == target;
    return recursive || p == target || p.parent_path() == target;
  }
};

// Hands the watch's events to the window that asked, each once its paths passed the filter and
// the scope (a folder allowed as a whole may hold a denied one).
platform::FsWatch::OnEvents deliver_to(std::weak_ptr<App> app, std::string label, std::uint32_t rid, WatchFilter filter,
                                       FsScope scope) {
  // The callback outlives the call that made it, so it owns copies of what it needs. App is held
  // weakly: the watch does not keep it alive, and events arriving after its end are dropped.
  return [app = std::move(app), label = std::move(label), rid, filter = std::move(filter),
          scope = std::move(scope)](std::vector<platform::FsEvent> events) {
    auto a = app.lock();
    if (!a) return;
    for (const auto& e : events) {
      // An event can carry several paths, as a rename does. Either end is enough: with a filter on
      // b.txt, renaming a.txt to b.txt matches through the last path.
      const bool wanted =
          !e.paths.empty() && (filter.wants(e.paths.front()) || (e.paths.size() > 1 && filter.wants(e.paths.back())));
      if (!wanted) continue;
      json paths = json::array();
      bool allowed = true;
      for (const auto& p : e.paths) {
        // The scope is stricter than the filter: one path outside it withholds the whole event, so
        // the page does not learn the other name either.
        allowed = allowed && scope.allows(p);
        paths.push_back(p.string());
      }
      if (!allowed) continue;
      (void)a->emit_to(label, "fs-watch", json{{"rid", rid}, {"kind", watch_kind(e.kind)}, {"paths", paths}});
    }
  };
}

// Returns nullopt when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

fs::path resolve_for_scope(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // weakly_canonical follows links in the part that exists and only normalizes the rest, so a file
  // still to be created can be checked as well. If /tmp/link points to /srv, /tmp/link/new.txt
  // becomes /srv/new.txt. On an error the path is only normalized as text.
  auto canonical = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canonical;
}

// Compiles the configured patterns. A missing scope returns empty lists, and allows() then refuses
// every path.
FsScope FsScope::from(const Scope* scope, const PathResolver& paths, bool literal_leading_dot) {
  FsScope s;
  s.options_.literal_separator = true;
  s.options_.literal_leading_dot = literal_leading_dot;
  if (scope == nullptr) return s;
  static constexpr std::array<std::pair<std::string_view, BaseDirectory>, 8> kVars{{
      {"$APPLOCALDATA", BaseDirectory::AppLocalData}, {"$APPCONFIG", BaseDirectory::AppConfig},
      {"$APPCACHE", BaseDirectory::AppCache},         {"$APPDATA", BaseDirectory::AppData},
      {"$APPLOG", BaseDirectory::AppLog},             {"$RESOURCE", BaseDirectory::Resource},
      {"$HOME", BaseDirectory::Home},                 {"$TEMP", BaseDirectory::Temp},
  }};
  auto compile = [&](const std::vector<json>& entries, std::vector<Glob>& out) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
      std::string pattern = e["path"].get<std::string>();
      bool ok = true;
      for (const auto& [var, dir] : kVars) {
        if (!pattern.starts_with(var)) continue;
        const std::string_view rest = std::string_view(pattern).substr(var.size());
        // A variable has to be a whole path component: "$HOME/docs" matches $HOME, but
        // "$HOMEWORK/docs" leaves "WORK/docs" and is passed over.
        if (!rest.empty() && rest.front() != '/') continue;
        auto base = paths.resolve(dir);
        if (!base) {
          ok = false;
          break;
        }
        // The folder's own path is escaped so that a bracket or star in its name counts as plain
        // text, while the rest of the entry keeps its wildcards.
        pattern = Glob::escape(base->lexically_normal().string()) + std::string(rest);
        break;
      }
      // Drops an entry whose folder could not be resolved, or whose leading variable is not in the
      // table and is still there.
      if (!ok || pattern.starts_with('$')) continue;
      if (auto g = Glob::parse(pattern)) out.push_back(std::move(*g));
    }
  };
  compile(scope->allow, s.allow_);
  compile(scope->deny, s.deny_);
  return s;
}

// Deny patterns are tried first, so a path matching both lists is refused, and so is one matching
// neither. The argument must come from resolve_for_scope, since the patterns are compared with its
// text.
bool FsScope::allows(const fs::path& resolved) const {
  const std::string p = resolved.string();
  for (const auto& d : deny_)
    if (d.matches(p, options_)) return false;
  for (const auto& a : allow_)
    if (a.matches(p, options_)) return true;
  return false;
}

std::span<const std::string_view> FsPlugin::operations() const {
  static constexpr std::array<std::string_view, 25> ops{
      "copy_file", "create",   "exists",   "fstat", "lstat",  "mkdir",  "open",   "read",  "read_dir",
      "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove",
      "rename",    "seek",     "size",     "stat",  "truncate", "unwatch", "watch", "write", "write_file",
      "write_text_file", "ftruncate"};
  return ops;
}

base::Status FsPlugin::setup(App&, const json& settings) {
  if (settings.is_object()) literal_leading_dot_ = settings.value("requireLiteralLeadingDot", false);
  return {};
}

void FsPlugin::handle(std::string_view op, Invocation call) {
  App& app = *call.app;
  const FsScope scope = FsScope::from(call.access.global_scope, app.paths(), literal_leading_dot_);
  const json options = options_of(call.body);

  // A checked path from `key`, relative ones below options.baseDir.
  auto checked = [scope, options, app_handle = call.app, body = call.body](
                     std::string_view key) -> std::expected<fs::path, std::string> {
    const PathResolver& paths = app_handle->paths();
    auto raw = arg_string(body, key);
    if (!raw) return std::unexpected(raw.error().message);
    fs::path p(*raw);
    if (p.is_relative() && options.contains("baseDir") && options["baseDir"].is_string()) {
      const auto dir = base_directory_from_name(options["baseDir"].get<std::string>());
      if (!dir) return std::unexpected("unknown baseDir");
      auto base = paths.resolve(*dir);
      if (!base) return std::unexpected(base.error().message);
      p = *base / p;
    }
    const fs::path resolved = resolve_for_scope(p);
    if (!scope.allows(resolved)) return std::unexpected("forbidden path: " + *raw);
    return resolved;
  };

  auto table = app.try_state<ResourceTable>();
  // A missing rid becomes 0, which is then looked up like any other id.
  auto rid_arg = [body = call.body]() -> std::uint32_t { return body.is_object() ? body.value("rid", 0u) : 0u; };

  if (op == "watch") {
    if (!call.body.contains("paths") || !call.body["paths"].is_array()) return call.reject("missing required key paths");
    const bool recursive = options.contains("recursive") && options["recursive"].is_boolean() && options["recursive"].get<bool>();
    // A missing, negative or non-integer delay means no debouncing.
    const auto debounce = std::chrono::milliseconds(
        options.contains("delayMs") && options["delayMs"].is_number_unsigned() ? options["delayMs"].get<std::uint32_t>() : 0);
    // All targets are checked before anything starts, so one forbidden path refuses the call with
    // no watch to undo. Entries that are not texts are skipped.
    std::vector<fs::path> targets;
    for (const auto& p : call.body["paths"]) {
      if (!p.is_string()) continue;
      const fs::path raw(p.get<std::string>());
      const fs::path resolved = resolve_for_scope(raw);
      if (!scope.allows(resolved)) return call.reject("forbidden path: " + raw.string());
      targets.push_back(resolved);
    }
    auto watch = std::make_shared<WatchResource>();
    // The id is needed before the first watch starts, because each callback puts it into its
    // events. The resource is therefore added empty and filled below.
    const std::uint32_t rid = table->add(watch);
    for (const auto& target : targets) {
      std::error_code ec;
      // Anything that is not a folder is treated as a file, including a path that does not exist
      // yet. Its parent is then watched, so its creation can be reported.
      WatchFilter filter{target, !fs::is_directory(target, ec), recursive};
      const fs::path root = filter.file ? target.parent_path() : target;
      // A file's folder is watched for its own entries only.
      const platform::FsWatchOptions watch_options{.debounce = debounce, .recursive = recursive && !filter.file};
      auto started = platform::FsWatch::start(
          root, watch_options, deliver_to(call.app, call.window_label, rid, filter, scope),
          [](std::vector<platform::FsWatchError> errors) {
            for (const auto& e : errors) log::warn(log::kCoreTarget, "[fs] watch: {}", platform::describe(e));
          });
      if (!started) {
        // Takes the entry back out of the table. The local reference goes on return, and the
        // destructor stops the watches already started for earlier targets.
        table->close(rid);
        return call.reject(fmt::format("failed to watch {}: {}", target.string(), started.error().message));
      }
      watch->watches.push_back(std::move(*started));
    }
    return call.resolve(rid);
  }
  if (op == "unwatch") {
    if (!table->close(rid_arg())) return call.reject("resource id is invalid");
    return call.resolve(nullptr);
  }

  // Everything else touches the disk: the blocking pool does it.
  app.runtime().spawn_blocking([op = std::string(op), call, checked, table, options, rid_arg]() {
    std::error_code ec;
    auto fail = [&](const std::string& what) { call.reject(what); };
    auto one = [&](std::string_view key) { return checked(key); };

    // These two work on an open resource and carry a rid instead of a path, so they come before
    // the path check below, which would refuse them.
    if (op == "write" || op == "read_text_file_lines_next") {
      if (op == "write") {
        auto f = table->get<FileResource>(rid_arg());
        if (!f) return fail("resource id is invalid");
        auto data = bytes_arg(call.body, "data");
        if (!data) return fail("missing required key data");
        // The count goes back to the page because write may take fewer bytes than given.
        const ssize_t n = ::write(f->fd, data->data(), data->size());
        if (n < 0) return fail(fmt::format("cannot write: {}", std::strerror(errno)));
        return call.resolve(n);
      }
      auto l = table->get<LinesResource>(rid_arg());
      if (!l) return fail("resource id is invalid");
      std::string line;
      // The pair is the line and an end marker: ["text", false] for a line, [null, true] once
      // nothing is left. An empty line stays distinct from the end.
      if (!std::getline(l->in, line)) return call.resolve(json::array({nullptr, true}));
      // getline removes only the newline; this drops the carriage return of a CRLF ending as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return call.resolve(json::array({line, false}));
    }
    if (op == "rename" || op == "copy_file") {
      // Both ends must pass the scope before anything is touched.
      auto from = one(op == "rename" ? "oldPath" : "fromPath");
      if (!from) return fail(from.error());
      auto to = one(op == "rename" ? "newPath" : "toPath");
      if (!to) return fail(to.error());
      if (op == "rename") fs::rename(*from, *to, ec);
      else fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(ec.message());
      return call.resolve(nullptr);
    }
    auto path = one("path");
    if (!path) return fail(path.error());
    const fs::path& p = *path;
    // symlink_status does not follow a link, so one whose target is missing still counts as
    // existing.
    if (op == "exists") return call.resolve(fs::exists(fs::symlink_status(p, ec)));
    if (op == "mkdir") {
      if (options.value("recursive", false)) fs::create_directories(p, ec);
      else fs::create_directory(p, ec);
      if (ec) return fail(ec.message());
      return call.resolve(nullptr);
    }
    if (op == "remove") {
      if (options.value("recursive", false)) fs::remove_all(p, ec);
      else if (!fs::remove(p, ec) && !ec) return fail(fmt::format("{} does not exist", p.string()));
      if (ec) return fail(ec.message());
      return call.resolve(nullptr);
    }
    if (op == "read_dir") {
      json out = json::array();
      // If the folder cannot be opened, the iterator equals the end, the loop does not run and ec
      // holds the reason.
      for (const auto& e : fs::directory_iterator(p, ec))
        out.push_back(json{{"name", e.path().filename().string()},
                           {"isDirectory", e.is_directory(ec)},
                           {"isFile", e.is_regular_file(ec)},
                           {"isSymlink", e.is_symlink(ec)}});
      if (ec) return fail(ec.message());
      return call.resolve(out);
    }
    if (op == "read_file" || op == "read_text_file") {
      auto data = read_all(p);
      if (!data) return fail(fmt::format("failed to open file at path: {}", p.string()));
      return call.resolve(op == "read_file" ? bytes_json(*data) : json(*data));
    }
    if (op == "write_file" || op == "write_text_file") {
      auto data = bytes_arg(call.body, "data");
      if (!data) return fail("missing required key data");
      // Writing creates a missing file unless "create" is false. Without "append" the old content
      // is cut away on opening.
      if (options.value("create", true) == false && !fs::exists(p, ec)) return fail(fmt::format("{} does not exist", p.string()));
      std::ofstream out(p, std::ios::binary | (options.value("append", false) ? std::ios::app : std::ios::trunc));
      out << *data;
      if (!out) return fail(fmt::format("failed to write file at path: {}", p.string()));
      return call.resolve(nullptr);
    }
    if (op == "open") {
      int flags = O_CLOEXEC;
      // Reading is the default only when neither "write" nor "append" is given: {"write": true}
      // opens write-only, and adding "read": true gives O_RDWR. "append" implies writing.
      const bool read = options.value("read", !options.contains("write") && !options.contains("append"));
      const bool write = options.value("write", false) || options.value("append", false);
      flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
      if (options.value("append", false)) flags |= O_APPEND;
      if (options.value("truncate", false)) flags |= O_TRUNC;
      if (options.value("create", false)) flags |= O_CREAT;
      // O_EXCL makes the open fail when the file already exists.
      if (options.value("createNew", false)) flags |= O_CREAT | O_EXCL;
      // The process umask still reduces the mode 0644 of a new file.
      const int fd = ::open(p.c_str(), flags, 0644);
      if (fd < 0) return fail(fmt::format("failed to open file at path: {}: {}", p.string(), std::strerror(errno)));
      return call.resolve(table->add(std::make_shared<FileResource>(fd)));
    }
    if (op == "read_text_file_lines") {
      auto l = std::make_shared<LinesResource>();
      l->in.open(p);
      if (!l->in) return fail(fmt::format("failed to open file at path: {}", p.string()));
      return call.resolve(table->add(l));
    }
    if (op == "stat" || op == "lstat" || op == "size") {
      const auto st = op == "lstat" ? fs::symlink_status(p, ec) : fs::status(p, ec);
      if (ec || !fs::exists(st)) return fail(fmt::format("failed to get metadata of path: {}", p.string()));
      // Only a regular file has its size read; other kinds report 0, since file_size fails for a
      // folder.
      std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
      if (op == "size") return call.resolve(size);
      const auto mtime = fs::last_write_time(p, ec);
      // file_clock may count from another epoch, so the time is converted to the system clock
      // first and the page gets milliseconds since the Unix epoch.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                          .count();
      return call.resolve(json{{"isFile", fs::is_regular_file(st)}, {"isDirectory", fs::is_directory(st)},
                               {"isSymlink", fs::is_symlink(st)}, {"size", size}, {"mtime", ms}});
    }
    fail(fmt::format("operation {} is not supported", op));
  });
}

}  // namespace framework
