/*
 * Takes a release from the update service to the disk. `create` turns settings into an Updater or
 * an error, `check` reads the manifest into an OfferedUpdate, and `download` collects that
 * update's file in memory. The Updater hands bytes to `replace_file_atomically` only after
 * `verify` has passed. Its calls share the settings, key and HTTP client and change none of them.
 * The awaitables still use the Updater after they resume, so it must outlive them.
 */
#include "quarn/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "http/client.h"
#include "quarn/updater/semver.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;

// Both limits are tested after a chunk is appended, so a buffer can pass its limit by at most one
// chunk before the transfer is given up. 1 << 20 is 1,048,576 bytes, or 1 MiB.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxDownloadBytes = std::size_t{1} << 30;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Names are matched in lower case only, so the header list must hold them that way. The whole
// value must be a number that fits 64 bits: "2048" gives 2048, while "2048 " is passed over and,
// with no other match, the length counts as undeclared.
std::optional<std::uint64_t> declared_length(const quarn_http::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

std::string status_line(std::uint16_t status) {
  return fmt::format("{} {}", status, quarn_http::reason_phrase(status));
}

// A missing key and a null are treated alike. An empty string passes even when required; an empty
// url then fails in `check_update_url` and an empty signature in `verify`.
base::Result<std::string> text_field(const nlohmann::json& object, std::string_view key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return base::fail(fmt::format("the update manifest has no \"{}\"", key));
    return std::string();
  }
  if (!it->is_string()) return base::fail(fmt::format("the update manifest's \"{}\" is not a text", key));
  return it->get<std::string>();
}

base::Result<OfferedUpdate> read_manifest(std::string_view body) {
  nlohmann::json m;
  try {
    m = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(fmt::format("the update manifest is not JSON: {}", e.what()));
  }
  if (!m.is_object()) return base::fail("the update manifest is not a JSON object");
  OfferedUpdate u;
  auto version = text_field(m, "version", true);
  if (!version) return std::unexpected(version.error());
  u.version = *version;
  // One leading v is dropped, so "v0.12.0" becomes "0.12.0" before `check` compares it.
  if (u.version.starts_with('v')) u.version.erase(0, 1);
  if (auto it = m.find("notes"); it != m.end() && it->is_string()) u.notes = it->get<std::string>();
  const nlohmann::json* entry = &m;
  // Once "platforms" is present it decides alone: without an entry for this build the manifest
  // fails, even if a url and a signature also stand at the top level.
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return base::fail("the update manifest's \"platforms\" is not an object");
    auto mine = platforms->find(kPlatformKey);
    if (mine == platforms->end() || !mine->is_object()) {
      return base::fail(fmt::format("the update manifest offers nothing for {}", kPlatformKey));
    }
    entry = &*mine;
  }
  auto url = text_field(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  u.url = *url;
  u.signature = *signature;
  return u;
}

}  // namespace

// Nothing fails here: a missing or mistyped setting leaves its field empty, and `create` reports
// it. Only the first endpoint of the array is used. The environment is read last so that it wins,
// and an empty variable changes nothing.
UpdaterSettings settings_from(const nlohmann::json& plugin_settings, std::string current_version) {
  UpdaterSettings s;
  s.current_version = std::move(current_version);
  if (plugin_settings.is_object()) {
    if (auto e = plugin_settings.find("endpoints"); e != plugin_settings.end() && e->is_array() && !e->empty() &&
                                                    e->front().is_string()) {
      s.endpoint = e->front().get<std::string>();
    }
    if (auto k = plugin_settings.find("pubkey"); k != plugin_settings.end() && k->is_string()) {
      s.pubkey = k->get<std::string>();
    }
  }
  if (auto e = env_text("QUARN_UPDATER_ENDPOINT"); !e.empty()) s.endpoint = e;
  if (auto k = env_text("QUARN_UPDATER_PUBKEY"); !k.empty()) s.pubkey = k;
  if (auto p = program_file()) s.target = *p;
  return s;
}

base::Result<fs::path> program_file() {
  // The static keeps the first result for the life of the process, a failure included.
  static const base::Result<fs::path> file = []() -> base::Result<fs::path> {
    if (auto appimage = env_text("APPIMAGE"); !appimage.empty() && fs::path(appimage).is_absolute()) {
      return fs::path(appimage);
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail(fmt::format("cannot find the running program: {}", ec.message()));
    std::string text = exe.string();
    // Linux adds " (deleted)", 10 characters, to the link's text once the file has been unlinked
    // or renamed over, so "/opt/quarn (deleted)" becomes "/opt/quarn".
    if (text.ends_with(" (deleted)")) text.erase(text.size() - 10);
    return fs::path(text);
  }();
  return file;
}

base::Status check_update_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return base::fail(fmt::format("not a URL: {}", url));
  const std::string scheme(parsed->scheme());
  if (scheme == "https") return {};
  if (scheme == "http") {
    const std::string host(parsed->host());
    // The host is compared whole, so a longer name that merely begins with localhost is refused.
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1") return {};
    return base::fail(fmt::format("update addresses must use https (http only to a loopback host): {}", url));
  }
  return base::fail(fmt::format("update addresses must use https: {}", url));
}

Updater::Updater(UpdaterSettings settings, MinisignPublicKey key)
    : settings_(std::move(settings)),
      key_(key),
      http_(std::make_shared<quarn_http::HttpClient>(quarn_http::ClientOptions{
          .connect_timeout = std::chrono::seconds(30), .read_idle_timeout = std::chrono::seconds(60)})) {}

// The constructor is private and runs only after these checks, so an Updater starts with an
// accepted endpoint, a parsed key and a target that is not empty.
base::Result<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return base::fail("no update endpoint is configured");
  if (auto ok = check_update_url(settings.endpoint); !ok) return std::unexpected(ok.error());
  if (settings.pubkey.empty()) return base::fail("no public key is configured to check updates with");
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  if (settings.target.empty()) return base::fail("the program file to update is unknown");
  return Updater(std::move(settings), *key);
}

boost::asio::awaitable<base::Result<std::optional<OfferedUpdate>>> Updater::check() const {
  quarn_http::HttpRequest request;
  request.method = "GET";
  request.url = settings_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  auto http = http_;
  auto send = http->send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) co_return std::unexpected(reply.error());
  // 204 lies inside the range accepted below, so it must be taken out first; its empty body would
  // otherwise fail as bad JSON.
  if (reply->head.status == 204) co_return std::nullopt;
  if (reply->head.status < 200 || reply->head.status > 299) {
    co_return base::fail(fmt::format("the update service answered {}", status_line(reply->head.status)));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await reply->body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > kMaxManifestBytes) co_return base::fail("the update manifest is too large");
  }
  auto offered = read_manifest(body);
  if (!offered) co_return std::unexpected(offered.error());
  if (auto ok = check_update_url(offered->url); !ok) co_return std::unexpected(ok.error());
  auto current = SemVer::parse(settings_.current_version);
  auto latest = SemVer::parse(offered->version);
  // Equal versions count as nothing new: with 0.12.0 running, an offered 0.12.0 gives no update
  // and 0.12.1 does.
  if (current && latest && !(*latest > *current)) co_return std::nullopt;
  co_return std::optional<OfferedUpdate>(std::move(*offered));
}

boost::asio::awaitable<base::Result<std::string>> Updater::download(const OfferedUpdate& update, ChunkFn on_chunk,
                                                                    FinishFn on_finish) const {
  // Checked again because `update` comes from the caller and need not be what `check` returned. It
  // is held by reference and read again after the last chunk, so it must outlive the awaitable.
  if (auto ok = check_update_url(update.url); !ok) co_return std::unexpected(ok.error());
  quarn_http::HttpRequest request;
  request.method = "GET";
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  auto http = http_;
  auto send = http->send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->head.status < 200 || reply->head.status > 299) {
    co_return base::fail(fmt::format("the download answered {}", status_line(reply->head.status)));
  }
  const auto total = declared_length(reply->head.headers);
  // Tested before `reserve`, so that a huge declared length does not claim the memory. The test in
  // the loop covers a server that declares nothing or sends more than it declared.
  if (total && *total > kMaxDownloadBytes) co_return base::fail("the update file is too large");
  std::string bytes;
  if (total) bytes.reserve(static_cast<std::size_t>(*total));
  for (;;) {
    auto chunk = co_await reply->body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    bytes += **chunk;
    if (bytes.size() > kMaxDownloadBytes) co_return base::fail("the update file is too large");
    // The callback gets the length of this chunk, not a running sum.
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  // Without a declared length, only the signature check below tells a partial file from a whole
  // one.
  if (total && bytes.size() != *total) {
    co_return base::fail(fmt::format("the download ended after {} of {} bytes", bytes.size(), *total));
  }
  if (auto ok = verify(bytes, update); !ok) co_return std::unexpected(ok.error());
  if (on_finish) on_finish();
  co_return bytes;
}

base::Status Updater::verify(std::string_view bytes, const OfferedUpdate& update) const {
  if (update.signature.empty()) return base::fail("the update carries no signature");
  if (auto ok = verify_minisign(bytes, update.signature, key_); !ok) {
    return base::fail(fmt::format("signature verification failed: {}", ok.error().message));
  }
  return {};
}

base::Status Updater::install(const OfferedUpdate& update, std::string_view bytes) const {
  // The bytes come from the caller, so they are verified here even if `download` has already done
  // so.
  if (auto ok = verify(bytes, update); !ok) return ok;
  return replace_file_atomically(settings_.target, bytes);
}

boost::asio::awaitable<base::Status> Updater::download_and_install(const OfferedUpdate& update, ChunkFn on_chunk,
                                                                   FinishFn on_finish) const {
  auto task = download(update, std::move(on_chunk), std::move(on_finish));
  auto bytes = co_await std::move(task);
  if (!bytes) co_return std::unexpected(bytes.error());
  // `download` returns only verified bytes, so they are not checked twice. `on_finish` has already
  // run by now and does not mean that the install succeeded.
  co_return replace_file_atomically(settings_.target, *bytes);
}

base::Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
  mode_t mode = 0755;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("{} is not a regular file", target.string()));
    // Drops the file type and keeps the permission, set-ID and sticky bits: 0100755 becomes 0755.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return base::fail(fmt::format("cannot read {}: {}", target.string(), errno_text(errno)));
  }
  // The new file stands in the target's folder because a rename cannot cross file systems. For
  // /opt/app/quarn the pattern is /opt/app/.quarn.update-XXXXXX; `mkstemp` overwrites the six X in
  // place, so `pattern` then names the real file.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return base::fail(fmt::format("cannot create a file beside {}: {}", target.string(), errno_text(errno)));
  auto fail_with = [&](std::string what) -> base::Status {
    // Saved first, since close and unlink may change errno.
    int e = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return base::fail(fmt::format("{} {}: {}", what, pattern, errno_text(e)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so `done` marks where the next one starts; an
    // interrupted write is repeated from the same place.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // `mkstemp` creates the file with mode 0600. The mode is set after the writing because a write
  // can clear the set-ID bits.
  if (::fchmod(fd, mode) != 0) return fail_with("cannot set the mode of");
  // The contents must reach the disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail_with("cannot flush");
  // `fail_with` is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(pattern.c_str());
    return base::fail(fmt::format("cannot close {}: {}", pattern, errno_text(e)));
  }
  if (::rename(pattern.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(pattern.c_str());
    return base::fail(fmt::format("cannot replace {}: {}", target.string(), errno_text(e)));
  }
  // Flushing the folder makes the rename itself last through a crash. Errors are ignored because
  // the target has already been replaced.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quarn::updater
