// The commands for what a page cannot do by itself: the native folder and file pickers and message
// box, the process's current folder, and the store of the project that was open last.
//
// All run on the main thread. The dialogs return only when the user has closed them (see
// quarn/framework/dialogs.h: the window keeps painting meanwhile).
//
// The last project is one file, `last-project-storage.txt` in the application data folder, holding
// the project path as UTF-8 and nothing else. Saving replaces it whole (never truncated first), an
// empty path is never saved, and reading trims white space and reads a blank file as no project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/framework/app.h"

namespace workspace {

inline constexpr std::string_view kLastProjectFile = "last-project-storage.txt";

std::optional<std::string> open_folder_dialog();
std::optional<std::string> open_file_dialog();
// `dialog_type` is required of the page but changes nothing: every box is an information box.
void show_message_dialog(std::string title, std::string message, std::string dialog_type);
// The folder the process was started in; nothing when it cannot be read.
std::optional<std::string> get_current_workspace();

base::Status save_last_project(framework::AppHandle app, std::string workspace);
base::Result<std::optional<std::string>> get_last_project(framework::AppHandle app);

// The same against an application data folder already resolved (or the failure to resolve it).
base::Status save_last_project_in(const base::Result<std::filesystem::path>& app_data, std::string_view workspace);
base::Result<std::optional<std::string>> get_last_project_in(const base::Result<std::filesystem::path>& app_data);

}  // namespace workspace
