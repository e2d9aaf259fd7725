// Node-package agents (gemini-cli, claude-code, auggie): npm packages run by Node.js. They are
// installed only from the archive the desktop program ships (a complete `node_modules` tree, with a
// manifest.json beside it naming the shipped versions): nothing is downloaded and npm never runs.
// The archive is unpacked into a staging folder beside the install folder, which takes the
// install's place only when the start script is there, so a working install survives a failed one.
//
// Log target: quarn_server::agent_descriptors::node_package.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn-server/agent_descriptors/agent_descriptor.h"
#include "system/system.h"

namespace quarn_server {

struct NodePackageConfig {
  std::string id;
  std::string package;     // npm name, "@scope/name" for a scoped package
  std::string entrypoint;  // start script relative to the install folder, '/'-separated
  std::vector<std::string> args;
  EnvPairs env;
  std::shared_ptr<const quarn_system::NodeRuntime> node_runtime;
  std::filesystem::path install_dir;
  std::optional<std::filesystem::path> shipped_archive;
};

class NodePackageDescriptor final : public AgentDescriptor {
 public:
  const std::string& id() const override { return config_.id; }
  Task<base::Result<AgentCommand>> get_command() const override;
  Task<base::Result<bool>> is_installed() const override;
  Task<base::Status> install() const override;
  Task<base::Result<bool>> check_update() const override;
  Task<base::Status> update() const override;
  DescriptorView as_any() const override { return DescriptorView(this); }

  const NodePackageConfig& config() const { return config_; }
  const std::optional<std::string>& shipped_version() const { return shipped_version_; }

  // The synchronous bodies; the awaitable forms above run them in place (they block the awaiting
  // thread for their whole length).
  AgentCommand get_command_now() const;
  bool is_installed_now() const;
  base::Status install_now() const;
  bool check_update_now() const;
  base::Status update_now() const;

  // Unpacks the shipped archive over whatever the install folder holds, also when that still
  // looks installed: the repair of a damaged tree, whose removal may have failed and left it
  // looking whole. `install` keeps a tree that looks installed, since a concurrent start may
  // already run from it.
  Task<base::Status> reinstall() const;
  base::Status reinstall_now() const;

  // "version" of the installed main package's package.json, or nothing.
  std::optional<std::string> installed_package_version() const;

 private:
  friend base::Result<std::shared_ptr<NodePackageDescriptor>> new_node_package_descriptor(NodePackageConfig config);
  NodePackageDescriptor(NodePackageConfig config, std::optional<std::string> shipped_version)
      : config_(std::move(config)), shipped_version_(std::move(shipped_version)) {}

  enum class Purpose { Install, Update };
  // The install steps from the archive checks on, with the lock held.
  base::Status install_locked() const;
  base::Status extract_bundled_archive(const std::filesystem::path& archive, Purpose purpose) const;
  std::filesystem::path package_dir() const;

  NodePackageConfig config_;
  std::optional<std::string> shipped_version_;
  mutable std::mutex install_mutex_;  // one install or update at a time for this agent
};

// Reads the shipped version from the manifest.json beside the archive (when there is an archive).
// The error is the text the start-up logs before it stops.
base::Result<std::shared_ptr<NodePackageDescriptor>> new_node_package_descriptor(NodePackageConfig config);

// The shipped-agents folder named by QUARN_BUNDLED_AGENTS_DIR when that path exists, else nothing.
std::optional<std::filesystem::path> resolve_bundled_agents_dir();

}  // namespace quarn_server
