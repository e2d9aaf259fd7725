// The file-system plugin ("fs"). Every path is checked against the plugin's scope first: resolved
// to an absolute path (symbolic links followed, "." and ".." removed), it must match an allow
// pattern and no deny pattern, else the call fails with "forbidden path: <path>". Patterns may
// start with $HOME, $RESOURCE, $APPDATA, $APPLOCALDATA, $APPCONFIG, $APPCACHE, $APPLOG or $TEMP.
//
// Paths may be relative to a base folder given as options.baseDir ("appData", "home", ...).
// Byte contents travel as arrays of numbers. Operations:
//   exists, mkdir {options.recursive}, remove {options.recursive}, rename {oldPath, newPath},
//   copy_file {fromPath, toPath}, read_dir -> [{name, isDirectory, isFile, isSymlink}],
//   read_file -> bytes, read_text_file -> text, write_file {path, data}, write_text_file
//   {path, data, options.append}, open {path, options{read, write, append, truncate, create,
//   createNew}} -> rid, write {rid, data} -> count, read_text_file_lines -> rid,
//   read_text_file_lines_next {rid} -> [line | null, done], stat / lstat -> {isFile, isDirectory,
//   isSymlink, size, mtime}, size -> bytes, watch {paths, options.recursive, options.delayMs} -> rid
//   (events "fs-watch" {rid, kind, paths} to the calling window; kinds "create", "modify",
//   "remove", "rename" {old, new}, "moved-in", "moved-out"), unwatch {rid}.
//
// Watches are inotify trees (platform/fs_watch.h): a folder's own entries, or its whole tree with
// `recursive`; a file is watched through its folder. An event is sent only when every path it
// names is inside the scope.
#pragma once

#include <filesystem>
#include <vector>

#include "quarn/framework/glob.h"
#include "quarn/framework/paths.h"
#include "quarn/framework/plugin.h"

namespace framework {

class FsScope {
 public:
  FsScope() = default;
  static FsScope from(const Scope* scope, const PathResolver& paths, bool literal_leading_dot);
  // Whether an already resolved absolute path may be touched.
  bool allows(const std::filesystem::path& resolved) const;

 private:
  std::vector<Glob> allow_;
  std::vector<Glob> deny_;
  GlobOptions options_;
};

// Absolute, normalised, with symbolic links of the existing part followed.
std::filesystem::path resolve_for_scope(const std::filesystem::path& path);

class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  std::span<const std::string_view> operations() const override;
  base::Status setup(App& app, const nlohmann::json& settings) override;
  void handle(std::string_view operation, Invocation call) override;

 private:
  bool literal_leading_dot_ = false;
};

}  // namespace framework
