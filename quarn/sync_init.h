// The synchronous part of start-up, run at the end of the set-up hook on the main thread before
// the window handles its first event: application state, the sidecar program's location, the
// codex-acp installation from the shipped archive, the agent service and the encrypted secret
// store.
#pragma once

#include <filesystem>

#include "quarn/framework/app.h"

namespace quarn {

struct SyncInitResult {
  std::filesystem::path sidecar;  // where the agent service will find quarn-acp-agent
};

SyncInitResult sync_initialize(framework::App& app);

// The shipped sidecar in the resources, else the development build's.
std::filesystem::path sidecar_program_path(const framework::App& app);

// The encrypted secret store, its salt in the local data folder `local` (salt.txt); without that
// folder the program goes on without the store, and says so in its log.
void register_secret_store(framework::App& app, const base::Result<std::filesystem::path>& local);

}  // namespace quarn
