/*
 * Implements the page's commands as thin layers over the dialogs, the file helpers and the log.
 * The two commands for the last project resolve the application data folder and hand the result,
 * good or failed, to their "_in" counterparts, which do the work and word the errors. That split
 * lets the store run against any folder without an application.
 */
#include "quarn/workspace/workspace_commands.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include <system_error>

#include "base/text.h"
#include "quarn/framework/dialogs.h"
#include "quarn/framework/log.h"
#include "quarn/workspace/fs_ops.h"
#include "quarn/workspace/workspace_log.h"

namespace workspace {
namespace {

// An empty handle becomes an ordinary failure, so it reaches the caller as a message instead of
// being dereferenced.
base::Result<std::filesystem::path> app_data_of(const framework::AppHandle& app) {
  if (!app) return base::fail("no application");
  return app->paths().app_data();
}

}  // namespace

std::optional<std::string> open_folder_dialog() { return framework::dialogs::pick_folder(); }

std::optional<std::string> open_file_dialog() { return framework::dialogs::pick_file(); }

void show_message_dialog(std::string title, std::string message, std::string dialog_type) {
  (void)dialog_type;
  framework::dialogs::show_message(title, message);
}

std::optional<std::string> get_current_workspace() {
  // With an error code the call does not throw for system errors, for instance when the current
  // folder has been deleted.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return base::lossy_utf8(cwd.string());
}

base::Status save_last_project(framework::AppHandle app, std::string workspace) {
  // Checked before the folder is resolved: an empty value never touches the store.
  if (workspace.empty()) return {};
  return save_last_project_in(app_data_of(app), workspace);
}

base::Result<std::optional<std::string>> get_last_project(framework::AppHandle app) {
  return get_last_project_in(app_data_of(app));
}

base::Status save_last_project_in(const base::Result<std::filesystem::path>& app_data, std::string_view workspace) {
  // Repeated here for direct callers; it comes before the check of app_data, so an empty path
  // succeeds even when the folder could not be resolved.
  if (workspace.empty()) return {};
  if (!app_data) return base::fail(fmt::format("Failed to get app data dir: {}", app_data.error().message));
  // Must come before the write, since on first use the data folder may not exist.
  if (const int e = create_dir_all(app_data->string()); e != 0)
    return base::fail(fmt::format("Failed to create directory: {}", os_error_text(e)));
  const std::string file = (*app_data / kLastProjectFile).string();
  if (const int e = replace_file(file, workspace); e != 0)
    return base::fail(fmt::format("Failed to save last project: {}", os_error_text(e)));
  framework::log::info(kLogTarget, "💾 [save_last_project] Saved workspace: {}", workspace);
  return {};
}

base::Result<std::optional<std::string>> get_last_project_in(const base::Result<std::filesystem::path>& app_data) {
  if (!app_data) return base::fail(fmt::format("Failed to get app data dir: {}", app_data.error().message));
  const std::string file = (*app_data / kLastProjectFile).string();
  struct stat st{};
  // Any failure of stat, such as a missing file or data folder, counts as no project stored, not
  // as an error.
  if (::stat(file.c_str(), &st) != 0) return std::optional<std::string>{};
  std::string content;
  // Tells the two failures apart, so the message can say whether opening or reading went wrong.
  bool open_failed = false;
  if (const int e = read_whole_file(file, content, &open_failed); e != 0) {
    if (open_failed) return base::fail(fmt::format("Failed to open last project file: {}", os_error_text(e)));
    return base::fail(fmt::format("Failed to read last project: {}", os_error_text(e)));
  }
  if (!is_valid_utf8(content)) return base::fail("Failed to read last project: stream did not contain valid UTF-8");
  const std::string_view trimmed = base::trim_white_space(content);
  if (trimmed.empty()) return std::optional<std::string>{};
  // The trimmed view points into content, which ends with this function, so the text is copied
  // out.
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace workspace
