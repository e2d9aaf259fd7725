/*
 * Installs a program from a repository's latest GitHub release and tells how to start the highest
 * version on disk. No install record is kept: the folder names under install_dir are the versions,
 * read anew on each call. install_now fetches the release record, downloads the matching asset to
 * a temporary file, compares its digest, unpacks it in a staging folder and moves that to
 * install_dir/tag. The coroutine methods pass this blocking work to a pool, and a mutex keeps two
 * installs of one descriptor apart.
 */
#include "quarn-server/agent_descriptors/github_release_binary.h"

#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "acp-ext/meta.h"
#include "quarn-server/agent_descriptors/archive.h"
#include "base/blocking_pool.h"
#include "quarn-server/agent_descriptors/http_fetch.h"
#include "quarn-server/logging.h"

namespace quarn_server {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kUserAgent = "quarn-acp-agent";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = target_logger("quarn_server::agent_descriptors::github_release_binary");
  return logger;
}

// Gives callers the protocol's internal error. download_file and StagingFolder return plain text
// through base::fail, which install_now puts into a message of its own before it comes here.
std::unexpected<base::Error> fail(std::string text) { return std::unexpected(acp_ext::internal_error(text)); }

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// An empty part, one with other characters and one too large for 32 bits count as 0. "+7" counts
// as 7, but "3-rc1" as 0, because the number must reach the end of the part.
std::uint32_t version_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Gives at least one part: "v1.10.2" becomes {1, 10, 2} and an empty text {0}, since the piece
// after the last dot is added before the loop ends.
std::vector<std::uint32_t> version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  text = strip_v(text);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(version_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string path_text(const fs::path& p) { return p.string(); }

// Release queries and downloads block (libcurl's easy interface) and are rare: a few threads of
// their own keep them off every event loop.
base::BlockingPool& transfers() {
  static base::BlockingPool pool(2);
  return pool;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

// The URLs below add their own slash after the base, so a base given as "host/api/" must lose its
// last one.
std::string trim_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The file beside the install folder that a download is written to before its check.
base::Result<fs::path> download_file(const fs::path& folder, std::string_view asset) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(fmt::format("{}: {}", folder.string(), ec.message()));
  std::string pattern = (folder / fmt::format(".{}.download-XXXXXX", asset)).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return base::fail(fmt::format("{}: {}", pattern, std::error_code(errno, std::generic_category()).message()));
  ::close(fd);
  return fs::path(pattern);
}

// Removes the download on each way out of install_now, after a success as well as a failure. An
// error is ignored, since a destructor has no one to report it to.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

// Fixed when the program is compiled, not by looking at the machine: a build that is not for
// 64-bit ARM asks for x86-64 assets.
ProcessorFamily build_processor() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return ProcessorFamily::Aarch64;
#else
  return ProcessorFamily::X86_64;
#endif
}

OperatingSystem build_system() {
#if defined(_WIN32)
  return OperatingSystem::Windows;
#elif defined(__APPLE__)
  return OperatingSystem::MacOs;
#else
  return OperatingSystem::Linux;
#endif
}

// The name must equal the published one exactly, as it forms the download URL and finds the
// digest. Tag "v0.3.1" on x86-64 Linux gives "codex-acp-0.3.1-x86_64-unknown-linux-gnu.tar.gz".
std::string codex_release_asset_name(std::string_view tag, ProcessorFamily cpu, OperatingSystem os) {
  std::string_view arch = cpu == ProcessorFamily::X86_64 ? "x86_64" : "aarch64";
  std::string_view system = os == OperatingSystem::MacOs   ? "apple-darwin"
                            : os == OperatingSystem::Linux ? "unknown-linux-gnu"
                                                           : "pc-windows-msvc";
  return fmt::format("codex-acp-{}-{}-{}.tar.gz", strip_v(tag), arch, system);
}

// These names carry no version, so the tag is unused. The ending varies by system and later picks
// the unpacker: ARM macOS gives "opencode-darwin-arm64.zip", x86-64 Linux
// "opencode-linux-x64.tar.gz".
std::string opencode_release_asset_name(std::string_view, ProcessorFamily cpu, OperatingSystem os) {
  std::string_view arch = cpu == ProcessorFamily::X86_64 ? "x64" : "arm64";
  std::string_view system = os == OperatingSystem::MacOs ? "darwin" : os == OperatingSystem::Linux ? "linux" : "windows";
  return fmt::format("opencode-{}-{}.{}", system, arch, os == OperatingSystem::Linux ? "tar.gz" : "zip");
}

// Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as 0, so "v1.2" equals
// "1.2.0" although the texts differ.
int compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

ReleaseEndpoints ReleaseEndpoints::from_environment() {
  ReleaseEndpoints e;
  e.api_base = trim_slash(env_or("QUARN_GITHUB_API_BASE", e.api_base));
  e.download_base = trim_slash(env_or("QUARN_GITHUB_DOWNLOAD_BASE", e.download_base));
  return e;
}

struct GithubReleaseBinaryDescriptor::Release {
  std::string tag;
  nlohmann::json record;
};

GithubReleaseBinaryDescriptor::GithubReleaseBinaryDescriptor(GithubReleaseBinaryConfig config)
    : config_(std::move(config)) {}

// The version is a folder name taken as it stands, "v" included: "v1.2.3" gives
// install_dir/v1.2.3/codex-acp, with ".exe" added on Windows. Nothing is looked up, so the path
// may not exist.
fs::path GithubReleaseBinaryDescriptor::local_binary_path(std::string_view version) const {
  std::string name = config_.binary_name;
  if (build_system() == OperatingSystem::Windows && !name.ends_with(".exe")) name += ".exe";
  return config_.install_dir / std::string(version) / name;
}

// Picks by folder name, whatever the folder holds, so other folders must not be made in
// install_dir: they would take part in the choice. A missing install_dir means nothing is
// installed.
std::optional<std::string> GithubReleaseBinaryDescriptor::latest_local_version() const {
  std::error_code ec;
  fs::directory_iterator it(config_.install_dir, ec);
  if (ec) return std::nullopt;
  struct Candidate {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<Candidate> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;  // follows links
    auto modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    found.push_back({it->path().filename().string(), modified});
  }
  if (found.empty()) return std::nullopt;
  // The order is turned round, so the smallest element is the highest version. Among names that
  // compare equal, the folder changed last wins.
  auto best = std::min_element(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    int order = compare_versions(x.name, y.name);
    if (order != 0) return order > 0;
    return x.modified > y.modified;
  });
  return best->name;
}

base::Result<AgentCommand> GithubReleaseBinaryDescriptor::get_command_now() const {
  auto version = latest_local_version();
  if (!version) return fail("no installed version found");
  AgentCommand command;
  command.program = path_text(local_binary_path(*version));
  command.args = config_.args;
  command.env = config_.env;
  return command;
}

bool GithubReleaseBinaryDescriptor::is_installed_now() const {
  auto version = latest_local_version();
  if (!version) return false;
  std::error_code ec;
  return fs::exists(local_binary_path(*version), ec);
}

base::Result<GithubReleaseBinaryDescriptor::Release> GithubReleaseBinaryDescriptor::latest_release() const {
  std::string url = fmt::format("{}/repos/{}/{}/releases/latest", config_.endpoints.api_base, config_.owner, config_.repo);
  auto response = http_get_text(url, kUserAgent, std::chrono::seconds(60));
  if (!response) {
    if (response.error().kind == HttpFailure::CreateClient) {
      return fail(fmt::format("failed to create http client: {}", response.error().text));
    }
    return fail(fmt::format("failed to fetch latest release: {}", response.error().text));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("github api returned status {}: {}", status_text(response->status), response->body));
  }
  Release release;
  try {
    release.record = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("failed to parse release json: {}", e.what()));
  }
  // The body can be valid JSON without being an object, such as an array. The lookup then yields
  // end(), and the test below stops before tag is read.
  auto tag = release.record.is_object() ? release.record.find("tag_name") : release.record.end();
  if (!release.record.is_object() || tag == release.record.end() || !tag->is_string()) {
    return fail("tag_name not found in release response");
  }
  release.tag = tag->get<std::string>();
  return release;
}

namespace {

// The lower-case hex SHA-256 that the release record lists for the asset ("digest":
// "sha256:<hex>" on the asset's entry), or nothing.
std::optional<std::string> listed_sha256(const nlohmann::json& record, std::string_view asset) {
  auto assets = record.find("assets");
  if (assets == record.end() || !assets->is_array()) return std::nullopt;
  // The first entry with the asset's name decides. If it has no SHA-256 digest the result is
  // empty, and install_now then refuses the install.
  for (const auto& entry : *assets) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != asset) continue;
    auto digest = entry.find("digest");
    if (digest == entry.end() || !digest->is_string()) return std::nullopt;
    std::string text = digest->get<std::string>();
    if (!text.starts_with("sha256:")) return std::nullopt;
    // Cuts the seven characters of "sha256:". The rest is lower-cased because install_now compares
    // it as text with the digest of the download.
    text.erase(0, 7);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }
  return std::nullopt;
}

}  // namespace

base::Status GithubReleaseBinaryDescriptor::install_now() const {
  // Held through the whole install, download included. A second call on this descriptor waits and
  // then does the full install again.
  std::lock_guard one_install(install_mutex_);
  const auto& install_dir = config_.install_dir;
  // Local mode downloads nothing: it only confirms that the highest version folder holds the
  // binary placed there by hand.
  if (config_.local_mode) {
    auto version = latest_local_version();
    if (!version) {
      return fail(fmt::format(
          "local mode enabled but no version found in {}. Please manually place the binary in {}/{{version}}/{}",
          path_text(install_dir), path_text(install_dir), config_.binary_name));
    }
    auto binary = local_binary_path(*version);
    std::error_code ec;
    if (!fs::exists(binary, ec)) return fail(fmt::format("local mode enabled but binary not found at: {}", path_text(binary)));
    SPDLOG_LOGGER_INFO(log(), "Using local {} version {} at {}", config_.id, *version, path_text(binary));
    return {};
  }

  auto release = latest_release();
  if (!release) return std::unexpected(release.error());
  const std::string& tag = release->tag;
  SPDLOG_LOGGER_INFO(log(), "Installing {} version {}", config_.id, tag);
  std::string asset = config_.asset_name(tag, build_processor(), build_system());
  std::string url = fmt::format("{}/{}/{}/releases/download/{}/{}", config_.endpoints.download_base, config_.owner,
                                config_.repo, tag, asset);
  SPDLOG_LOGGER_INFO(log(), "Downloading release from {}", url);

  // The download and the staging folder go beside install_dir, not into it, because
  // latest_local_version would take a folder in there for a version. For data_dir/agents/codex
  // that is data_dir/agents.
  const fs::path agents_dir = install_dir.parent_path();
  auto file = download_file(agents_dir, asset);
  if (!file) return fail(fmt::format("failed to read release bytes: {}", file.error().message));
  RemoveOnExit remove_download{*file};
  auto downloaded = http_get_to_file(url, kUserAgent, *file);
  if (!downloaded) {
    if (downloaded.error().kind == HttpFailure::CreateClient) {
      return fail(fmt::format("failed to create http client: {}", downloaded.error().text));
    }
    return fail(fmt::format("failed to download release at {}: {}", url, downloaded.error().text));
  }
  if (downloaded->status < 200 || downloaded->status > 299) {
    return fail(fmt::format("failed to download release at {}: status {}", url, status_text(downloaded->status)));
  }

  // Nothing downloaded runs unless it is byte for byte what the release published.
  auto expected = listed_sha256(release->record, asset);
  if (!expected) return fail(fmt::format("release {} lists no SHA-256 digest for {}; refusing to install it", tag, asset));
  if (*expected != downloaded->sha256_hex) {
    return fail(fmt::format("SHA-256 digest of {} is {}, but release {} lists {}; refusing to install it", asset,
                            downloaded->sha256_hex, tag, *expected));
  }

  std::optional<ArchiveFormat> format;
  if (asset.ends_with(".tar.gz")) format = ArchiveFormat::TarGz;
  else if (asset.ends_with(".zip")) format = ArchiveFormat::Zip;
  else return fail(fmt::format("unsupported archive format: {}", asset));

  const fs::path target = install_dir / tag;
  std::error_code ec;
  // The final rename needs the parent of target to exist; target itself is left for replace to
  // create.
  fs::create_directories(install_dir, ec);
  if (ec) return fail(fmt::format("failed to create target directory {}: {}", path_text(target), ec.message()));
  auto staging = StagingFolder::create(agents_dir, config_.id + "-" + tag);
  if (!staging) return fail(fmt::format("failed to create target directory {}: {}", path_text(target), staging.error().message));
  if (auto unpacked = unpack_archive(*file, *format, staging->path()); !unpacked) {
    const auto& e = unpacked.error();
    if (*format == ArchiveFormat::TarGz) return fail(fmt::format("failed to unpack tar.gz: {}", e.cause));
    if (e.stage == UnpackError::Stage::Open) return fail(fmt::format("failed to read zip archive: {}", e.cause));
    return fail(fmt::format("failed to read zip entry: {}", e.cause));
  }
  // The binary must lie at the top of the archive. Checking before replace means an archive with
  // another layout leaves the current install as it was.
  std::string binary_name = local_binary_path(tag).filename().string();
  if (!fs::exists(staging->path() / binary_name, ec)) {
    return fail(fmt::format("binary not found after unpacking: {}", path_text(local_binary_path(tag))));
  }
  auto placed = staging->replace(target);
  if (!placed) return fail(fmt::format("failed to create target directory {}: {}", path_text(target), placed.error().message));

  // A downgrade leaves the previous, higher version as the one that would start: remove it.
  if (auto highest = latest_local_version(); highest && *highest != tag) {
    fs::path old = install_dir / *highest;
    SPDLOG_LOGGER_INFO(log(), "Cleaning up old version: {}", path_text(old));
    fs::remove_all(old, ec);
    if (ec) SPDLOG_LOGGER_WARN(log(), "Failed to remove old version directory: {}", ec.message());
  }
  SPDLOG_LOGGER_INFO(log(), "Successfully installed {} version {}", config_.id, tag);
  return {};
}

// Compares the names as text, not by version order, so a latest release lower than the installed
// one also counts as an update. Local mode answers no without a request; with nothing installed
// the answer is yes.
base::Result<bool> GithubReleaseBinaryDescriptor::check_update_now() const {
  if (config_.local_mode) return false;
  auto release = latest_release();
  if (!release) return std::unexpected(release.error());
  auto version = latest_local_version();
  return !version || *version != release->tag;
}

Task<base::Result<AgentCommand>> GithubReleaseBinaryDescriptor::get_command() const {
  // The lambda holds a bare this, so the descriptor must outlive the awaited call; the same goes
  // for the methods below.
  co_return co_await transfers().run([this] { return get_command_now(); });
}
Task<base::Result<bool>> GithubReleaseBinaryDescriptor::is_installed() const {
  co_return co_await transfers().run([this]() -> base::Result<bool> { return is_installed_now(); });
}
Task<base::Status> GithubReleaseBinaryDescriptor::install() const {
  co_return co_await transfers().run([this] { return install_now(); });
}
Task<base::Result<bool>> GithubReleaseBinaryDescriptor::check_update() const {
  co_return co_await transfers().run([this] { return check_update_now(); });
}
// An install already takes the latest release, so an update is the same work.
Task<base::Status> GithubReleaseBinaryDescriptor::update() const { co_return co_await install(); }

std::shared_ptr<GithubReleaseBinaryDescriptor> build_opencode_descriptor(EnvPairs env, const fs::path& data_dir,
                                                                         bool local_mode) {
  return std::make_shared<GithubReleaseBinaryDescriptor>(GithubReleaseBinaryConfig{
      .owner = "sst",
      .repo = "opencode",
      .args = {"acp"},
      .env = std::move(env),
      .id = "opencode",
      .binary_name = "opencode",
      .install_dir = data_dir / "agents" / "opencode",
      .asset_name = opencode_release_asset_name,
      .local_mode = local_mode,
      .endpoints = ReleaseEndpoints::from_environment(),
  });
}

// The id and the binary name differ here: "codex" goes into the staging folder's name and the log
// lines, while "codex-acp" is the program looked for in each version folder.
std::shared_ptr<GithubReleaseBinaryDescriptor> build_codex_descriptor(EnvPairs env, const fs::path& data_dir,
                                                                      bool local_mode) {
  return std::make_shared<GithubReleaseBinaryDescriptor>(GithubReleaseBinaryConfig{
      .owner = "zed-industries",
      .repo = "codex-acp",
      .args = {},
      .env = std::move(env),
      .id = "codex",
      .binary_name = "codex-acp",
      .install_dir = data_dir / "agents" / "codex",
      .asset_name = codex_release_asset_name,
      .local_mode = local_mode,
      .endpoints = ReleaseEndpoints::from_environment(),
  });
}

}  // namespace quarn_server
