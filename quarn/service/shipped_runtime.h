// The Node.js runtime and the agent archives that the desktop program ships for the sidecar.
//
// Before the sidecar starts, the service checks the shipped Node.js (its folder goes first on the
// sidecar's PATH, so that the sidecar and the agents it starts find node and npm) and copies the
// agent archives into the user's ~/.quarn/bundled-agents, which the sidecar installs the
// Node-based agents from. Neither step stops the start: their failures are logged and the sidecar
// is started anyway.
//
// Where the resources hold no Node.js of their own, the node and npm found on PATH stand in for
// it. A debug build also takes the archives of its own build tree (<build>/resources/agents) when
// the resources hold none.
//
// Thread safety: no shared state; both functions block (they run a process, copy files) and belong
// on a blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace quarn::service {

inline constexpr std::string_view kBundledNodeTarget = "tarvel_lib::bundled_node_runtime";
inline constexpr std::string_view kPlatformWord = "linux-x64";
// How long `node --version` may take at start-up, and the most it may write to one stream.
inline constexpr std::chrono::milliseconds kNodeVersionLimit{10'000};
inline constexpr std::size_t kNodeVersionOutputCap = 64 * 1024;

struct ShippedNodeRuntime {
  std::filesystem::path node_path;
  std::filesystem::path npm_path;

  // Finds node and npm and checks that `node --version` runs and ends within `limit` (killed
  // past it). `search_path` is the PATH used when the resources hold no runtime.
  static base::Result<ShippedNodeRuntime> load(const std::filesystem::path& resource_dir, const std::string& search_path,
                                               std::chrono::milliseconds limit = kNodeVersionLimit);
};

// The folder of the shipped agent archives under the resources: bundled-agents/linux-x64.
base::Result<std::filesystem::path> shipped_agents_dir(const std::filesystem::path& resource_dir);

// Copies every plain file of `source` into `target` (flat). A file already there with the same size
// is kept, except manifest.json, which is always copied. Returns the number of files copied.
base::Result<std::size_t> sync_shipped_agents(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quarn::service
