// The vault password of the secret store: the key its snapshots are sealed with. It is a setting
// of the program (the environment variable QUARN_VAULT_PASSWORD) or, normally, a random key made
// once per installation and kept
//   - in the desktop's keyring (Secret Service) when one is running, found by the installation's
//     configuration folder; a key left in the file below by an earlier run is moved there;
//   - else in the file "vault-password" of the application's configuration folder, readable only
//     by the user.
// The web UI never carries one.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "quarn/framework/secret_service.h"

namespace quarn {

// `keyring` may be null (no keyring is tried).
base::Result<std::string> vault_password(const std::filesystem::path& config_dir, framework::Keyring* keyring);

}  // namespace quarn
