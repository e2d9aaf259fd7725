// Single instance: the first process of the application listens on a Unix socket in the user's
// runtime folder; a later process finds it there, hands over its arguments and working folder,
// and ends with exit code 0 before it opens any window. The first process receives them on its
// main thread through the callback.
//
// Only processes of the same user are heard (the peer's credentials are checked on every
// connection; the runtime folder is private to the user anyway).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarn/framework/plugin.h"

namespace framework {

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  base::Status setup(App& app, const nlohmann::json& settings) override;

 private:
  SecondInstanceCallback callback_;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
};

// The socket of the application `identifier` in the user's runtime folder.
std::filesystem::path single_instance_socket(const std::string& identifier);

// Hands `args` and `cwd` to the process listening on `socket`. True when it took them; false when
// nobody listens there.
base::Result<bool> hand_to_running_instance(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args, const std::string& cwd);

// Listens on `socket` (replacing a stale one); the descriptor, or an error when another process
// listens there already.
base::Result<int> listen_single_instance(const std::filesystem::path& socket);

// Reads one hand-over from an accepted connection: {args, cwd}. Refuses peers of another user.
base::Result<std::pair<std::vector<std::string>, std::string>> read_hand_over(int connection);

}  // namespace framework
