// The vault password of the secret store, a setting of the program: the environment variable
// QUARN_VAULT_PASSWORD, else the file "vault-password" in the application's configuration folder.
// When neither exists, a random password is made once and kept in that file (readable only by the
// user), so that the web UI never carries one.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quarn {

base::Result<std::string> vault_password(const std::filesystem::path& config_dir);

}  // namespace quarn
