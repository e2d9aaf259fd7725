// The updater component of the desktop program: asks the update service for the latest release,
// downloads its file, checks the file's minisign signature and replaces the program with it.
//
// The update service answers GET <endpoint> with 204 (nothing offered) or 200 and a JSON manifest:
//
//   {"version": "0.12.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../quarn", "signature": "<minisig>"}}}
//
// ("url" and "signature" may also stand at the top level). The signature is the text of the file's
// .minisig, as it stands or in Base64. The endpoint and the file address must be https; plain http
// is accepted only for a loopback host (tests and local mirrors).
//
// An update is offered when its version is newer than the running one (SemVer precedence); a
// version text that is not a semantic version cannot be compared and is offered as it stands, for
// the caller to refuse.
//
// Installing replaces the program file atomically: the bytes go to a new file in the same folder
// with the old file's mode, are flushed, and are renamed over it; a failure leaves the old file as
// it was. Nothing is written before the signature has verified.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/updater/minisign.h"

namespace quarn_http {
class HttpClient;
}

namespace quarn::updater {

// The platform key of this build in the manifest.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  std::filesystem::path target;  // the file an install replaces
};

// The updater settings of the application ({endpoints, pubkey}) with the environment's
// QUARN_UPDATER_ENDPOINT and QUARN_UPDATER_PUBKEY in their place when set; the target is the
// running program (`program_file`).
UpdaterSettings settings_from(const nlohmann::json& plugin_settings, std::string current_version);

// The running program's file: $APPIMAGE when the program runs from one, else /proc/self/exe,
// read once per process so that it still names the program after an install replaced it.
base::Result<std::filesystem::path> program_file();

// Whether `url` is https, or http to a loopback host.
base::Status check_update_url(std::string_view url);

struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// chunk length, declared total length when the server declared one
using ChunkFn = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishFn = std::function<void()>;

class Updater {
 public:
  // Fails when the settings cannot be used: no endpoint, an endpoint that is not https (or
  // loopback http), no public key or one that does not parse.
  static base::Result<Updater> create(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return settings_; }

  // Nothing when no newer version is offered.
  boost::asio::awaitable<base::Result<std::optional<OfferedUpdate>>> check() const;
  // The whole file, once it is complete and its signature verified; `on_finish` runs then.
  boost::asio::awaitable<base::Result<std::string>> download(const OfferedUpdate& update, ChunkFn on_chunk,
                                                             FinishFn on_finish) const;
  base::Status verify(std::string_view bytes, const OfferedUpdate& update) const;
  // Verifies, then replaces the target.
  base::Status install(const OfferedUpdate& update, std::string_view bytes) const;
  boost::asio::awaitable<base::Status> download_and_install(const OfferedUpdate& update, ChunkFn on_chunk,
                                                            FinishFn on_finish) const;

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key);
  UpdaterSettings settings_;
  MinisignPublicKey key_;
  std::shared_ptr<quarn_http::HttpClient> http_;
};

// Replaces `target` by `bytes` atomically, keeping its mode (0755 when it does not exist yet).
base::Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quarn::updater
