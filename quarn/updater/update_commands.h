// The update commands of the page. Two sets share the one downloaded-update slot:
//
//   generic:  check_for_updates, download_and_install_update, download_update_background,
//             get_downloaded_update_info, install_downloaded_update
//   _windows: check_for_updates_windows, download_update_background_windows,
//             install_downloaded_update_windows, download_and_install_update_windows
//
// The generic background download installs at once (the program file is replaced) and its install
// command only restarts; the _windows set keeps the verified file in the update cache and installs
// it when the user confirms, possibly in a later run. On Linux both sets install by replacing the
// program file, and restarting re-executes it.
//
// Downloads report progress as the event "update-download-progress" ({downloaded, total}, total
// null when the server declared none; at most about one event per percent) and in a few info lines
// per download.
//
// Every command obtains the updater afresh from the host; the host is what ties the commands to the
// application (settings, data folder, events, restart), so that they also run without a window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "quarn/framework/app.h"
#include "quarn/updater/update_cache.h"
#include "quarn/updater/updater.h"

namespace quarn::updater {

inline constexpr std::string_view kUpdaterTarget = "tarvel_lib::updater";
inline constexpr std::string_view kProgressEvent = "update-download-progress";

struct UpdateHost {
  std::string current_version;
  std::function<base::Result<Updater>()> obtain;
  AppDataFn app_data;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  // Ends the program through its normal exit and starts it again.
  std::function<void()> restart;
  std::chrono::milliseconds restart_pause{500};
};

// The host of a running application.
UpdateHost app_update_host(const framework::AppHandle& app);

using Reply = base::json::RawJson;

// Cores, on a host.
boost::asio::awaitable<base::Result<Reply>> check_for_updates_on(UpdateHost host);
boost::asio::awaitable<base::Status> download_and_install_update_on(UpdateHost host);
boost::asio::awaitable<base::Result<Reply>> download_update_background_on(UpdateHost host);
Reply get_downloaded_update_info_on(const UpdateHost& host);
boost::asio::awaitable<base::Status> install_downloaded_update_on(UpdateHost host);

boost::asio::awaitable<base::Result<Reply>> check_for_updates_windows_on(UpdateHost host);
boost::asio::awaitable<base::Result<Reply>> download_update_background_windows_on(UpdateHost host);
boost::asio::awaitable<base::Status> install_downloaded_update_windows_on(UpdateHost host);
boost::asio::awaitable<base::Status> download_and_install_update_windows_on(UpdateHost host);

// The page's commands.
boost::asio::awaitable<base::Result<Reply>> check_for_updates(framework::AppHandle app);
boost::asio::awaitable<base::Status> download_and_install_update(framework::AppHandle app);
boost::asio::awaitable<base::Result<Reply>> download_update_background(framework::AppHandle app);
boost::asio::awaitable<base::Result<Reply>> get_downloaded_update_info(framework::AppHandle app);
boost::asio::awaitable<base::Status> install_downloaded_update(framework::AppHandle app);
boost::asio::awaitable<base::Result<Reply>> check_for_updates_windows(framework::AppHandle app);
boost::asio::awaitable<base::Result<Reply>> download_update_background_windows(framework::AppHandle app);
boost::asio::awaitable<base::Status> install_downloaded_update_windows(framework::AppHandle app);
boost::asio::awaitable<base::Status> download_and_install_update_windows(framework::AppHandle app);

}  // namespace quarn::updater
