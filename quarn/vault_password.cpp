/*
 * Looks for the key in the environment, then in the key file, then in the keyring, and makes a
 * random one only when these yield none. `vault_password` sets this order; it passes a key found
 * in the file to `from_keyring`, which tries to move it, and an empty answer from there means that
 * the file is used instead. A new key is returned only once it has been stored, since snapshots
 * sealed with a lost key could not be opened again.
 */
#include "quarn/vault_password.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "quarn/framework/log.h"
#include "quarn/logging.h"

namespace quarn {

namespace {
constexpr std::size_t kGeneratedLength = 18;
// 57 characters, without the easily confused I, O, l, 0 and 1. 18 independent draws give about 105
// bits (18 times log2 of 57).
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr const char* kKeyringLabel = "Quarn secret store key";

std::string generate() {
  std::string password;
  for (std::size_t i = 0; i < kGeneratedLength; ++i)
    password += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return password;
}

// Storing and looking up must use the same attributes. The folder goes in as the text given, so
// another spelling of the same folder looks for another key.
std::map<std::string, std::string> attributes(const std::filesystem::path& config_dir) {
  return {{"application", "dev.quarn.app"}, {"purpose", "vault-key"}, {"install", config_dir.string()}};
}

base::Result<std::optional<std::string>> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::optional<std::string>{};
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // An error rather than "no key": taking the file for missing would lead to a new key, which
  // cannot open what the old one sealed.
  if (line.empty()) return base::fail(fmt::format("the vault password file {} is empty", file.string()));
  return std::optional<std::string>{line};
}

base::Result<void> write_file(const std::filesystem::path& config_dir, const std::filesystem::path& file, const std::string& password) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  // O_EXCL refuses a file that already exists, so a key in it is not overwritten. Mode 0600 holds
  // from the creation on, leaving no moment when other users could read the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(fmt::format("cannot create the vault password file {}", file.string()));
  const std::string line = password + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return base::fail(fmt::format("cannot write the vault password file {}", file.string()));
  return {};
}

// The key from the keyring, storing `fallback_new` there when it holds none; nullopt when the
// keyring cannot be used, so that the file road takes over.
std::optional<std::string> from_keyring(framework::Keyring& keyring, const std::filesystem::path& config_dir,
                                        const std::optional<std::string>& from_file) {
  const auto attrs = attributes(config_dir);
  if (from_file) {
    // The file's key sealed the existing snapshots: move it into the keyring, then drop the file
    // once the keyring gives it back.
    if (auto s = keyring.store(attrs, kKeyringLabel, *from_file); !s) {
      framework::log::warn(kLibTarget, "[VAULT] Keeping the key file: {}", s.error().message);
      return std::nullopt;
    }
    auto back = keyring.lookup(attrs);
    // On any doubt the file stays, and the caller goes on with the key it holds.
    if (!back || !*back || **back != *from_file) return std::nullopt;
    std::error_code ec;
    std::filesystem::remove(config_dir / "vault-password", ec);
    framework::log::info(kLibTarget, "[VAULT] Moved the secret store key into the keyring");
    return *from_file;
  }
  auto found = keyring.lookup(attrs);
  if (!found) {
    framework::log::warn(kLibTarget, "[VAULT] {}", found.error().message);
    return std::nullopt;
  }
  if (*found && !(*found)->empty()) return **found;
  std::string password = generate();
  if (auto s = keyring.store(attrs, kKeyringLabel, password); !s) {
    framework::log::warn(kLibTarget, "[VAULT] {}", s.error().message);
    return std::nullopt;
  }
  return password;
}

}  // namespace

base::Result<std::string> vault_password(const std::filesystem::path& config_dir, framework::Keyring* keyring) {
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv("QUARN_VAULT_PASSWORD"); v != nullptr && *v != '\0') return std::string(v);
  const auto file = config_dir / "vault-password";
  auto from_file = read_file(file);
  if (!from_file) return base::fail(from_file.error());
  if (keyring != nullptr && keyring->available())
    if (auto key = from_keyring(*keyring, config_dir, *from_file)) return *key;
  if (*from_file) return **from_file;
  std::string password = generate();
  if (auto s = write_file(config_dir, file, password); !s) return base::fail(s.error());
  return password;
}

}  // namespace quarn
