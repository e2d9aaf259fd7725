/*
 * Installs, checks and starts an agent that is a Node package unpacked from an archive shipped
 * with the program. The factory reads the shipped version from the manifest beside the archive,
 * and check_update_now later compares it with the version in the installed package.json. Install,
 * reinstall and update take the same mutex and end in extract_bundled_archive, which unpacks into
 * a staging folder, looks for the start script there and then swaps the folder in. The awaitable
 * methods wrap the blocking bodies, whose names end in "_now".
 */
#include "quarn-server/agent_descriptors/node_package.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "acp-ext/meta.h"
#include "quarn-server/agent_descriptors/archive.h"
#include "quarn-server/logging.h"

namespace quarn_server {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = target_logger("quarn_server::agent_descriptors::node_package");
  return logger;
}

// For the operations that return a Status; the factory below reports through base::fail instead.
std::unexpected<base::Error> fail(std::string text) { return std::unexpected(acp_ext::internal_error(text)); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links; an entry that cannot be examined counts as absent
}

// Fills `error` from errno when the file cannot be opened and leaves it alone otherwise. An empty
// file gives an empty string, not nullopt, and is then refused by the JSON parser.
std::optional<std::string> read_text(const fs::path& p, std::string* error = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The last argument turns parser exceptions off, so malformed text comes back as a discarded
// value. Callers see a missing file and a broken one alike, as nullopt.
std::optional<nlohmann::json> read_json(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A package name as folders: each '/' of "@scope/name" separates two of them.
fs::path package_path(std::string_view package) { return fs::path(std::string(package)); }

// Takes what follows the last dot: "agent.tar.gz" gives "gz" and "agent.tgz" gives "tgz". A name
// without a dot gives an empty text, which extract_bundled_archive refuses. Case is kept, so "ZIP"
// does not match "zip".
std::string extension_of(const fs::path& archive) {
  std::string name = archive.filename().string();
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

// With a shipped archive, a manifest that yields no version for this id is an error, so such a
// descriptor has a version to compare. Without one the version stays empty: check_update_now then
// answers false, and install and update fail with a message.
base::Result<std::shared_ptr<NodePackageDescriptor>> new_node_package_descriptor(NodePackageConfig config) {
  std::optional<std::string> version;
  if (config.shipped_archive) {
    const fs::path& archive = *config.shipped_archive;
    // A bare "agent.tgz" has no parent path and is refused, while "./agent.tgz" has "." and
    // passes.
    if (!archive.has_parent_path()) {
      return base::fail(fmt::format("Invalid tarball path for agent '{}': no parent directory", config.id));
    }
    fs::path manifest = archive.parent_path() / "manifest.json";
    auto manifest_failure = [&](std::string cause) {
      return base::fail(fmt::format(
          "Failed to read manifest.json for agent '{}' at {}: {}. This indicates a corrupt installation. Please reinstall.",
          config.id, manifest.string(), cause));
    };
    std::string read_error;
    auto text = read_text(manifest, &read_error);
    if (!text) return manifest_failure(read_error);
    nlohmann::json parsed;
    // Parsed with exceptions on, unlike read_json, because the parser's own text goes into the
    // error message.
    try {
      parsed = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return manifest_failure(e.what());
    }
    if (parsed.is_object()) {
      auto agents = parsed.find("agents");
      if (agents != parsed.end() && agents->is_array()) {
        for (const auto& entry : *agents) {
          if (!entry.is_object()) continue;
          auto name = entry.find("name");
          auto ver = entry.find("version");
          if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != config.id) continue;
          // A matching entry without a text version does not end the search; a later entry with
          // the same name can still supply it.
          if (ver == entry.end() || !ver->is_string()) continue;
          version = ver->get<std::string>();
          break;
        }
      }
    }
    if (!version) return manifest_failure(fmt::format("Version not found in manifest for agent '{}'", config.id));
  }
  return std::shared_ptr<NodePackageDescriptor>(new NodePackageDescriptor(std::move(config), std::move(version)));
}

// For "@scope/name" this is install_dir/node_modules/@scope/name.
fs::path NodePackageDescriptor::package_dir() const {
  return config_.install_dir / "node_modules" / package_path(config_.package);
}

// Read from disk on each call, so it sees the result of an update at once. A missing or malformed
// package.json, or a version that is not text, gives nullopt, which check_update_now takes as not
// installed.
std::optional<std::string> NodePackageDescriptor::installed_package_version() const {
  auto manifest = read_json(package_dir() / "package.json");
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto version = manifest->find("version");
  if (version == manifest->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// The start script must come before the configured arguments: node takes the first plain argument
// as the script and passes what follows to it. Nothing is checked on disk here, so
// is_installed_now has to be asked separately.
AgentCommand NodePackageDescriptor::get_command_now() const {
  AgentCommand command;
  command.program = config_.node_runtime->node.string();
  command.args.push_back((config_.install_dir / config_.entrypoint).string());
  command.args.insert(command.args.end(), config_.args.begin(), config_.args.end());
  command.env = config_.env;
  return command;
}

// Goes from the cheapest sign to the more detailed ones and stops at the first thing missing. A
// package.json that is absent, malformed or without a "dependencies" object skips the last check
// and does not count against the installation. Dependencies are looked for at the top of
// node_modules, not inside the package's own folder.
bool NodePackageDescriptor::is_installed_now() const {
  const auto& dir = config_.install_dir;
  if (!path_exists(dir / config_.entrypoint)) return false;
  if (!path_exists(dir / "node_modules")) return false;
  if (!path_exists(package_dir())) {
    SPDLOG_LOGGER_WARN(log(), "Agent '{}' main package directory missing at {}, treating as not installed", config_.id,
                       package_dir().string());
    return false;
  }
  auto manifest = read_json(package_dir() / "package.json");
  if (manifest && manifest->is_object()) {
    auto deps = manifest->find("dependencies");
    if (deps != manifest->end() && deps->is_object()) {
      // Keys come in ascending byte order; three are enough to tell an unpacked tree from a
      // damaged one without walking all of them.
      int checked = 0;
      for (auto it = deps->begin(); it != deps->end() && checked < 3; ++it, ++checked) {
        fs::path dep = dir / "node_modules" / package_path(it.key());
        if (!path_exists(dep)) {
          SPDLOG_LOGGER_WARN(log(), "Agent '{}' missing dependency '{}' at {}, treating as not installed", config_.id,
                             it.key(), dep.string());
          return false;
        }
      }
    }
  }
  return true;
}

// Compares for difference, not for order: with 1.3.0 installed and 1.2.0 shipped the answer is
// true as well, since an update means taking on the shipped version.
bool NodePackageDescriptor::check_update_now() const {
  if (!shipped_version_) {
    SPDLOG_LOGGER_DEBUG(log(), "Agent '{}' has no bundled version information, skipping update check", config_.id);
    return false;
  }
  auto installed = installed_package_version();
  if (!installed) {
    SPDLOG_LOGGER_DEBUG(log(), "Agent '{}' has no installed version (not installed yet), update not needed", config_.id);
    return false;
  }
  if (*installed != *shipped_version_) {
    SPDLOG_LOGGER_INFO(log(), "Agent '{}' version mismatch: installed={}, bundled={} - update available", config_.id,
                       *installed, *shipped_version_);
    return true;
  }
  SPDLOG_LOGGER_DEBUG(log(), "Agent '{}' is up to date (version={})", config_.id, *installed);
  return false;
}

base::Status NodePackageDescriptor::install_now() const {
  std::lock_guard one_install(install_mutex_);
  // Two starts of the same agent can both find it missing; the one that waited here must not
  // unpack again over the tree the other's process is already loading its modules from.
  if (is_installed_now()) {
    SPDLOG_LOGGER_INFO(log(), "Agent '{}' was installed by a concurrent request", config_.id);
    return {};
  }
  return install_locked();
}

// Skips the is_installed_now check that install_now makes, so a tree that looks complete is
// replaced too.
base::Status NodePackageDescriptor::reinstall_now() const {
  std::lock_guard one_install(install_mutex_);
  return install_locked();
}

// The caller must hold install_mutex_. It is not taken here, because install_now and reinstall_now
// already hold it and locking it twice on one thread would hang.
base::Status NodePackageDescriptor::install_locked() const {
  if (!config_.shipped_archive) {
    return fail(fmt::format("No bundled archive configured for agent '{}'. Bundled agents must be used.", config_.id));
  }
  const fs::path& archive = *config_.shipped_archive;
  if (!path_exists(archive)) {
    return fail(fmt::format("Bundled archive configured but not found at {} for agent '{}'. Cannot install agent.",
                            archive.string(), config_.id));
  }
  SPDLOG_LOGGER_INFO(log(), "Using bundled archive for agent '{}' from {}", config_.id, archive.string());
  return extract_bundled_archive(archive, Purpose::Install);
}

// Shares the mutex with install, so the two cannot replace the folder at the same time. Versions
// are not compared here: the archive is unpacked even when check_update_now would answer false.
base::Status NodePackageDescriptor::update_now() const {
  std::lock_guard one_update(install_mutex_);
  if (!config_.shipped_archive) {
    return fail(fmt::format("No bundled archive configured for agent '{}'. Cannot update.", config_.id));
  }
  const fs::path& archive = *config_.shipped_archive;
  if (!path_exists(archive)) {
    return fail(fmt::format("Bundled archive not found at {} for agent '{}'. Cannot update.", archive.string(), config_.id));
  }
  SPDLOG_LOGGER_INFO(log(), "Updating agent '{}' from bundled archive: {}", config_.id, archive.string());
  if (auto done = extract_bundled_archive(archive, Purpose::Update); !done) return done;
  SPDLOG_LOGGER_INFO(log(), "Agent '{}' updated successfully to version {}", config_.id,
                     installed_package_version().value_or("unknown"));
  return {};
}

// Callers hold install_mutex_. Until the call to replace, the work is done in the staging folder,
// so a bad archive or a missing start script returns an error with the current installation still
// in place. `purpose` changes the wording of log lines and nothing else.
base::Status NodePackageDescriptor::extract_bundled_archive(const fs::path& archive, Purpose purpose) const {
  const fs::path& install_dir = config_.install_dir;
  SPDLOG_LOGGER_INFO(log(), "Extracting bundled archive for agent '{}' to {}", config_.id, install_dir.string());
  std::string extension = extension_of(archive);
  ArchiveFormat format;
  // Chosen before the staging folder is made, so an unsupported archive leaves nothing to clean
  // up.
  if (extension == "gz" || extension == "tgz") format = ArchiveFormat::TarGz;
  else if (extension == "zip") format = ArchiveFormat::Zip;
  else return fail(fmt::format("unsupported archive format: .{}", extension));

  auto staging = StagingFolder::create(install_dir.parent_path(), config_.id);
  if (!staging) return fail(fmt::format("create install directory {}: {}", install_dir.string(), staging.error().message));

  if (auto unpacked = unpack_archive(archive, format, staging->path()); !unpacked) {
    const auto& e = unpacked.error();
    using Stage = UnpackError::Stage;
    if (format == ArchiveFormat::TarGz) {
      if (e.stage == Stage::Open) return fail(fmt::format("open tarball {}: {}", archive.string(), e.cause));
      return fail(fmt::format("extract tarball: {}", e.cause));
    }
    switch (e.stage) {
      case Stage::Open:
        return fail(fmt::format("open zip archive: {}", e.cause));
      case Stage::Write:
        return fail(fmt::format("write file: {}", e.cause));
      default:
        return fail(fmt::format("read zip entry: {}", e.cause));
    }
  }
  SPDLOG_LOGGER_DEBUG(log(), "Syncing filesystem after extraction to {}", install_dir.string());
  // Asked for before the swap, while the tree is still in staging. A failure is logged and the
  // install goes on.
  if (auto synced = sync_folder(staging->path()); !synced) {
    SPDLOG_LOGGER_WARN(log(), "Failed to sync destination directory after extraction (non-fatal): {}", synced.error().message);
  }
  if (auto synced = sync_folder(staging->path() / "node_modules"); !synced) {
    SPDLOG_LOGGER_WARN(log(), "Failed to sync node_modules directory after extraction (non-fatal): {}", synced.error().message);
  }

  // The start script decides whether the archive was a complete tree. Checked a few times with
  // short pauses, as file systems with delayed visibility (network and virus-scanned folders)
  // may show a just-written file late.
  const fs::path staged_entry = staging->path() / config_.entrypoint;
  bool found = false;
  auto pause = std::chrono::milliseconds(50);
  // Five checks with four pauses of 50, 100, 200 and 400 ms, so a missing script is reported after
  // about 750 ms. No pause follows the last check, as nothing would look again.
  for (int check = 0; check < 5; ++check) {
    if (path_exists(staged_entry)) {
      found = true;
      break;
    }
    if (check < 4) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
  }
  if (!found) {
    return fail(fmt::format(
        "entrypoint not found after extraction: {}. Archive contains full node_modules but entrypoint is missing.",
        (install_dir / config_.entrypoint).string()));
  }

  const bool install = purpose == Purpose::Install;
  // This test serves the log line alone; whether there was an earlier folder is taken from
  // replace's result below.
  if (path_exists(install_dir)) {
    if (install) SPDLOG_LOGGER_INFO(log(), "Removing existing installation at {} for clean install", install_dir.string());
    else SPDLOG_LOGGER_INFO(log(), "Removing old installation at {} for clean update", install_dir.string());
  }
  auto replaced = staging->replace(install_dir);
  if (!replaced) return fail(fmt::format("replace installation at {}: {}", install_dir.string(), replaced.error().message));
  // A failed swap has already returned, so the new tree is in place here. Trouble with removing
  // the old one is therefore a warning and not a failed install.
  if (replaced->had_previous && replaced->previous_removal_error.empty()) {
    if (install) SPDLOG_LOGGER_INFO(log(), "Existing installation removed successfully");
    else SPDLOG_LOGGER_INFO(log(), "Old installation removed successfully");
  } else if (replaced->had_previous) {
    const auto& why = replaced->previous_removal_error;
    if (install) SPDLOG_LOGGER_WARN(log(), "Failed to remove existing installation at {}: {}", install_dir.string(), why);
    else SPDLOG_LOGGER_WARN(log(), "Failed to remove old installation at {}: {}", install_dir.string(), why);
  }
  SPDLOG_LOGGER_INFO(log(), "Successfully extracted bundled agent '{}' to {}", config_.id, install_dir.string());
  return {};
}

// Each awaitable form runs its blocking body to the end without suspending, so install_mutex_ is
// locked and unlocked on the same thread, as std::mutex requires.
Task<base::Result<AgentCommand>> NodePackageDescriptor::get_command() const { co_return get_command_now(); }
Task<base::Result<bool>> NodePackageDescriptor::is_installed() const { co_return is_installed_now(); }
Task<base::Status> NodePackageDescriptor::install() const { co_return install_now(); }
Task<base::Status> NodePackageDescriptor::reinstall() const { co_return reinstall_now(); }
Task<base::Result<bool>> NodePackageDescriptor::check_update() const { co_return check_update_now(); }
Task<base::Status> NodePackageDescriptor::update() const { co_return update_now(); }

// An unset variable and a path that does not exist both give nullopt; the second also logs a
// warning, so that a mistyped path can be told from a missing setting.
std::optional<fs::path> resolve_bundled_agents_dir() {
  static const auto logger = target_logger("quarn_server");
  const char* value = std::getenv("QUARN_BUNDLED_AGENTS_DIR");
  if (value != nullptr) {
    fs::path folder(value);
    if (path_exists(folder)) {
      SPDLOG_LOGGER_INFO(logger, "Using bundled agents directory from tarvel: {}", value);
      return folder;
    }
    SPDLOG_LOGGER_WARN(logger, "QUARN_BUNDLED_AGENTS_DIR set but path does not exist: {}", value);
  }
  SPDLOG_LOGGER_INFO(logger, "No bundled agents directory provided, will use npm install if needed");
  return std::nullopt;
}

}  // namespace quarn_server
