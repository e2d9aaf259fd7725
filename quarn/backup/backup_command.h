// The web-UI command `create_file_backup`: a backup of one file into the per-project store, on
// request of the page (backup_store.h does the work). Whether the file is new is decided by the
// file system alone; the page's flag is read and not used, and so is the tool-call id.
//
// Thread safety: a task of the shared runtime; the file-system work runs on its blocking pool.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace framework {
class Runtime;
}

namespace quarn::backup {

// The JSON form of the BackupResult, or the store's error text.
boost::asio::awaitable<base::Result<nlohmann::json>> create_file_backup(framework::Runtime& runtime,
                                                                       std::string file_path,
                                                                       std::string workspace_path,
                                                                       std::string session_id,
                                                                       std::string tool_call_id, bool is_new_file);

}  // namespace quarn::backup
