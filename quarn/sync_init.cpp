#include "quarn/sync_init.h"

#include "quarn/app_state.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/secret_store_plugin.h"
#include "quarn/logging.h"
#include "quarn/shutdown.h"
#include "quarn/vault_password.h"
#ifdef QUARN_HAS_GIT
#include "quarn/git/git_graph_cache.h"
#include "quarn/git/git_installer.h"
#endif

#ifdef QUARN_HAS_UPDATER
#include "quarn/updater/codex_installer.h"
#endif

#ifdef QUARN_HAS_AGENT_SERVICE
#include <cstdlib>
#include <mutex>
#include <optional>

#include "quarn/service/app_service_host.h"
#endif
#ifdef QUARN_HAS_AGENT_COMMANDS
#include "quarn/agent/instance_owners.h"
#endif


namespace quarn {

namespace log = framework::log;

namespace {
constexpr std::string_view kSidecarName = "quarn-acp-agent-linux-x64";

#ifdef QUARN_HAS_UPDATER
// The shipped codex-acp archives lie in the "codex-acp" folder beside the other agent archives.
base::Result<std::filesystem::path> codex_archive_parent(const framework::App& app) {
  auto res = app.paths().resource();
  if (!res) return base::fail("Failed to get resource directory");
  auto shipped = *res / "bundled-agents" / "linux-x64";
  std::error_code ec;
  if (std::filesystem::is_directory(shipped / "codex-acp", ec)) return shipped;
#ifdef QUARN_DEV_AGENTS_DIR
  // Debug builds only: the archives of the same build tree when the resources hold none.
  if (std::filesystem::is_directory(std::filesystem::path(QUARN_DEV_AGENTS_DIR) / "codex-acp", ec)) {
    return std::filesystem::path(QUARN_DEV_AGENTS_DIR);
  }
#endif
  return shipped;
}

void install_codex(const framework::App& app) {
  log::info(kLibTarget, "[CODEX] 🔄 Installing codex-acp if needed...");
  auto parent = codex_archive_parent(app);
  auto home = app.paths().home();
  base::Result<std::filesystem::path> installed =
      !parent ? base::Result<std::filesystem::path>(std::unexpected(parent.error()))
      : !home ? base::Result<std::filesystem::path>(base::fail("Failed to get home directory"))
              : updater::install_codex_acp(*parent, *home);
  if (!installed) log::error(kLibTarget, "[CODEX] Failed to install codex-acp: {}", installed.error().message);
  log::info(kLibTarget, "[CODEX] ✅ Codex installation check complete");
}
#endif
}  // namespace

std::filesystem::path sidecar_program_path(const framework::App& app) {
  log::info(kLibTarget, "[INIT] 🔍 Determining binary name for platform...");
  std::error_code ec;
  std::filesystem::path path;
  auto res = app.paths().resource();
  if (res && std::filesystem::exists(*res / "binaries" / kSidecarName, ec)) {
    path = *res / "binaries" / kSidecarName;
  } else {
#ifdef QUARN_SIDECAR_DEV_DIR
    // Debug builds only: the sidecar of the same build tree.
    log::warn(kLibTarget, "[QUARN] Resource binary not found, falling back to development path");
    const std::filesystem::path dev(QUARN_SIDECAR_DEV_DIR);
    log::info(kLibTarget, "[QUARN] Development base directory: {}", dev.string());
    path = dev / "quarn-acp-agent";
#else
    // An installed program has no other place to look: the start of the service reports it.
    path = res ? *res / "binaries" / kSidecarName : std::filesystem::path(kSidecarName);
    log::warn(kLibTarget, "[QUARN] Resource binary not found: {:?}", path.string());
#endif
  }
  log::info(kLibTarget, "[QUARN] Using binary at: {:?}", path.string());
  log::info(kLibTarget, "[QUARN] 📦 Binary exists: {}", std::filesystem::exists(path, ec));
  return path;
}

void register_secret_store(framework::App& app, const base::Result<std::filesystem::path>& local) {
  log::info(kLibTarget, "[INIT] 🔐 Initializing the secret store...");
  if (!local) {
    log::error(kLibTarget, "❌ Failed to resolve app local data path: {}", local.error().message);
    log::warn(kLibTarget, "[INIT] Continuing without the secret store: the local data path could not be resolved");
    return;
  }
  const auto salt = *local / "salt.txt";
  log::info(kLibTarget, "[INIT] 📄 Salt path: {:?}", salt.string());
  auto config = app.paths().app_config();
  const std::filesystem::path config_dir = config ? *config : *local;
  // The key is looked up once (the keyring answers over D-Bus) and then kept for the process.
  struct KeySource {
    std::mutex mutex;
    std::unique_ptr<framework::Keyring> keyring = framework::session_keyring();
    std::optional<std::string> key;
  };
  auto source = std::make_shared<KeySource>();
  auto plugin = std::make_unique<framework::SecretStorePlugin>(salt, [config_dir, source]() -> base::Result<std::string> {
    std::lock_guard lock(source->mutex);
    if (source->key) return *source->key;
    auto key = vault_password(config_dir, source->keyring.get());
    if (key) source->key = *key;
    return key;
  });
  if (auto s = app.add_plugin(std::move(plugin)); !s) {
    log::error(kLibTarget, "[INIT] ❌ Failed to initialize the secret store: {}", s.error().message);
    log::warn(kLibTarget, "[INIT] Continuing without the secret store");
  } else {
    log::info(kLibTarget, "[INIT] ✅ Secret store initialized");
  }
}

SyncInitResult sync_initialize(framework::App& app) {
  SyncInitResult out;

  log::info(kLibTarget, "[INIT] 📦 Creating App state...");
  // The store is in place before the service can deliver the first update.
  register_app_state(app);
  log::info(kLibTarget, "✅ App state initialized");

  out.sidecar = sidecar_program_path(app);

#ifdef QUARN_HAS_UPDATER
  // Before the service: the sidecar's codex agent runs the installed binary (USE_LOCAL_CODEX).
  install_codex(app);
#endif

#ifdef QUARN_HAS_GIT
  // The history's commit-graph files are kept in the cache folder. The background Git check
  // starts with the service, before the sidecar; nothing waits for it.
  if (auto cache = app.paths().app_cache()) git::set_commit_graph_folder(*cache / "commit-graphs");
  git::start_background_git_check(app);
#endif
#ifdef QUARN_HAS_AGENT_SERVICE
  log::info(kLibTarget, "[QUARN] 🚀 Starting QuarnService...");
  auto service = service::start_agent_service(app, out.sidecar);
  if (!service) {
    // Without its service thread the program cannot reach any agent: start-up ends here.
    log::error(kLibTarget, "[QUARN] ❌ Failed to start QuarnService: {}", service.error().message);
    std::exit(1);
  }
  app.manage(std::make_shared<ServiceShutdown>(ServiceShutdown{[s = *service] { s->shutdown(); }}));
#ifdef QUARN_HAS_AGENT_COMMANDS
  // A page that goes takes the agent instances it started with it.
  agent::watch_instance_owners(app);
#endif
  log::info(kLibTarget, "[QUARN] ✅ quarn-acp-agent service started and stored in state");
  log::info(kLibTarget, "[INIT] ✅ Synchronous initialization completed!");
#endif

  register_secret_store(app, app.paths().app_local_data());
  return out;
}

}  // namespace quarn
