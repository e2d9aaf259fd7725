// The encrypted secret store ("secret-store"): snapshots (one file each) holding clients, each
// with a store of readable records and vaults of write-only secrets.
//
// The snapshot key is derived with Argon2id from the application's vault password (a setting of
// the program, handed in as `PasswordSource`; never sent by a page) and the salt in `salt_path`,
// which is created with random bytes on first use. The file is sealed with XChaCha20-Poly1305.
// Keys live in guarded memory (locked, inaccessible between uses) and are compared in constant
// time; record values are wiped when released.
//
// Operations (paths absolute; client names as text or bytes; values as byte arrays):
//   initialize {snapshotPath}          load_client / create_client {snapshotPath, client}
//   get_store_record {snapshotPath, client, key} -> bytes | null
//   save_store_record {snapshotPath, client, key, value}     remove_store_record {...key} -> bytes | null
//   save_secret {snapshotPath, client, vault, recordPath, secret}   remove_secret {...}
//   save {snapshotPath}                destroy {snapshotPath}   execute_procedure (unsupported)
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quarn/framework/plugin.h"

namespace framework {

using PasswordSource = std::function<base::Result<std::string>()>;

class SecretSnapshot;

class SecretStorePlugin final : public Plugin {
 public:
  SecretStorePlugin(std::filesystem::path salt_path, PasswordSource password);
  ~SecretStorePlugin() override;
  std::string_view name() const override { return "secret-store"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;

 private:
  std::shared_ptr<SecretSnapshot> snapshot(const std::string& path);

  std::filesystem::path salt_path_;
  PasswordSource password_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SecretSnapshot>> snapshots_;
};

// The salt of `salt_path`, created with random bytes when missing.
base::Result<std::string> load_or_create_salt(const std::filesystem::path& salt_path);

}  // namespace framework
