// The Git installer flow: a background check at service start that fetches an installer when Git
// is missing, the page's question whether to offer it (check_git_installer_ready), and its launch
// on the user's request (install_git), reported with the events "git-install-status" and
// "git-install-completed".
//
// Where an installer comes from is a setting: QUARN_GIT_INSTALLER_URL and the pinned
// QUARN_GIT_INSTALLER_SHA256 (64 hexadecimal digits; a URL without a digest is refused, never
// fetched unchecked), else the platform's own source (platform/installer.h). Linux has none:
// there a missing Git is reported with what to do instead (install the distribution's package).
//
// The installer file is downloaded into a private, exclusively created file, verified by its
// SHA-256 digest before it is reported ready and again, through the descriptor it then runs from,
// before it is launched. A file that fails verification is deleted, so the next request fetches
// it anew. "completed" is reported only when Git is found after the installer ended; one
// installer runs at a time.
//
// Thread safety: every coroutine may run on any executor; the blocking work goes to the pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quarn/framework/app.h"
#include "quarn/git/git_presence.h"

namespace quarn::git {

struct GitInstallerSettings {
  std::string url;
  std::string sha256;  // lower-case hexadecimal
  std::filesystem::path file;
};

// The settings from the environment, else the platform's source; nullopt when there is no
// installer to fetch on this platform. Fails for a URL without a valid digest.
base::Result<std::optional<GitInstallerSettings>> git_installer_settings();

// What the flow needs from its surroundings; the program fills it from the application.
struct InstallerEnv {
  boost::asio::thread_pool* pool = nullptr;
  GitPresenceCheck* presence = nullptr;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<base::Result<std::optional<GitInstallerSettings>>()> settings = git_installer_settings;
  std::chrono::milliseconds download_limit{300'000};
  std::chrono::milliseconds settle_after_install{2'000};
};

// The background task: check, then reuse or download the installer. Reports its own outcome.
boost::asio::awaitable<void> check_and_install_git(InstallerEnv env);
// True when Git is missing and a verified installer is present.
boost::asio::awaitable<bool> installer_ready(InstallerEnv env);
// Launches the installer and waits for it; fails with "无法启动 Git 安装程序: <reason>".
boost::asio::awaitable<base::Status> run_git_installer(InstallerEnv env);

// Starts the background task on the application's runtime (once per service start).
void start_background_git_check(framework::App& app);

// The page's commands.
boost::asio::awaitable<bool> check_git_installer_ready(framework::AppHandle app);
boost::asio::awaitable<base::Status> install_git(framework::AppHandle app);

}  // namespace quarn::git
