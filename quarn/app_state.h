// The program's managed application state: the session history, keyed by agent session id.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quarn {

struct AppState {
  std::mutex mutex;
  // Agent session id -> the stored history of that session.
  std::map<std::string, nlohmann::json> session_history;

  static std::shared_ptr<AppState> create();
};

}  // namespace quarn
