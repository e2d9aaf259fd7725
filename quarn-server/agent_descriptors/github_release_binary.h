// Release-binary agents (codex, opencode): native programs that their makers attach to GitHub
// releases. One folder per installed release tag lives directly in the install folder; the
// highest of them (by `compare_versions`, newest folder first among equals) is the one started.
// `install` asks the release API for the latest tag, downloads the archive for this platform,
// checks its SHA-256 against the digest the release lists, and unpacks it into a staging folder
// that becomes the tag's folder only once complete. In local mode nothing is fetched: only a
// binary already placed by hand is used.
//
// Log target: quarn_server::agent_descriptors::github_release_binary.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn-server/agent_descriptors/agent_descriptor.h"

namespace quarn_server {

enum class ProcessorFamily { X86_64, Aarch64 };
enum class OperatingSystem { MacOs, Linux, Windows };

// The processor and system this build runs on.
ProcessorFamily build_processor();
OperatingSystem build_system();

using AssetNameFn = std::function<std::string(std::string_view tag, ProcessorFamily, OperatingSystem)>;

// "codex-acp-<version>-<processor>-<system>.tar.gz", the version being the tag without leading
// 'v's; on Linux the system words are the Rust target's "unknown-linux-gnu", as codex-acp
// publishes them (codex-acp-0.16.0-x86_64-unknown-linux-gnu.tar.gz).
std::string codex_release_asset_name(std::string_view tag, ProcessorFamily, OperatingSystem);
// "opencode-<system>-<processor>" with ".tar.gz" on Linux and ".zip" elsewhere, as opencode
// publishes them (opencode-linux-x64.tar.gz, opencode-windows-x64.zip).
std::string opencode_release_asset_name(std::string_view tag, ProcessorFamily, OperatingSystem);

// Orders version texts: leading lower-case 'v's dropped, split at '.', each part an unsigned
// 32-bit decimal (one leading '+' allowed; anything else counts 0), missing parts 0.
int compare_versions(std::string_view a, std::string_view b);

// Where release records and downloads come from. The defaults are GitHub's; the environment can
// name others (QUARN_GITHUB_API_BASE, QUARN_GITHUB_DOWNLOAD_BASE) so that a test serves a release
// of its own.
struct ReleaseEndpoints {
  std::string api_base = "https://api.github.com";
  std::string download_base = "https://github.com";

  static ReleaseEndpoints from_environment();
};

struct GithubReleaseBinaryConfig {
  std::string owner;
  std::string repo;
  std::vector<std::string> args;
  EnvPairs env;
  std::string id;
  std::string binary_name;  // with or without ".exe"
  std::filesystem::path install_dir;
  AssetNameFn asset_name;
  bool local_mode = false;
  ReleaseEndpoints endpoints;
};

class GithubReleaseBinaryDescriptor final : public AgentDescriptor {
 public:
  explicit GithubReleaseBinaryDescriptor(GithubReleaseBinaryConfig config);

  const std::string& id() const override { return config_.id; }
  Task<base::Result<AgentCommand>> get_command() const override;
  Task<base::Result<bool>> is_installed() const override;
  Task<base::Status> install() const override;
  Task<base::Result<bool>> check_update() const override;
  Task<base::Status> update() const override;
  DescriptorView as_any() const override { return DescriptorView(this); }

  const GithubReleaseBinaryConfig& config() const { return config_; }

  // The blocking bodies of the operations above (the awaitable forms run them on the
  // blocking-work pool).
  base::Result<AgentCommand> get_command_now() const;
  bool is_installed_now() const;
  base::Status install_now() const;
  base::Result<bool> check_update_now() const;

  // The highest installed version folder's name, or nothing.
  std::optional<std::string> latest_local_version() const;
  std::filesystem::path local_binary_path(std::string_view version) const;

 private:
  struct Release;
  base::Result<Release> latest_release() const;

  GithubReleaseBinaryConfig config_;
  // One install at a time for this agent; held only inside the blocking bodies.
  mutable std::mutex install_mutex_;
};

// The opencode descriptor of the start-up.
std::shared_ptr<GithubReleaseBinaryDescriptor> build_opencode_descriptor(EnvPairs env,
                                                                         const std::filesystem::path& data_dir,
                                                                         bool local_mode);
// The codex descriptor of the start-up.
std::shared_ptr<GithubReleaseBinaryDescriptor> build_codex_descriptor(EnvPairs env,
                                                                      const std::filesystem::path& data_dir,
                                                                      bool local_mode);

}  // namespace quarn_server
