#include "quarn/vault_password.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>

namespace quarn {

namespace {
constexpr std::size_t kGeneratedLength = 18;
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
}  // namespace

base::Result<std::string> vault_password(const std::filesystem::path& config_dir) {
  if (const char* v = std::getenv("QUARN_VAULT_PASSWORD"); v != nullptr && *v != '\0') return std::string(v);
  const auto file = config_dir / "vault-password";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    if (line.empty()) return base::fail(fmt::format("the vault password file {} is empty", file.string()));
    return line;
  }
  std::string password;
  for (std::size_t i = 0; i < kGeneratedLength; ++i)
    password += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  std::filesystem::create_directories(config_dir, ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(fmt::format("cannot create the vault password file {}", file.string()));
  const std::string line = password + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return base::fail(fmt::format("cannot write the vault password file {}", file.string()));
  return password;
}

}  // namespace quarn
