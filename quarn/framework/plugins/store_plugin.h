// The key-value store ("store"): JSON objects kept in files, relative paths in the application's
// data folder. Every window that loads the same path shares one store; a page holds it by rid.
//
//   load {path, options?{defaults, autoSave: bool | ms}} -> rid     get_store {path} -> rid | null
//   set {rid, key, value}   get {rid, key} -> [value, exists]   has / delete {rid, key} -> bool
//   clear / reset / reload / save {rid}   keys / values / entries / length {rid}
//
// With autoSave (the default, 100 ms) a change is written that long after the last change.
//
// Native code reaches the same stores from any thread through read_entry and write_entry (a
// write is saved at once). Each store has a lock of its own, held for one operation; the map of
// stores has another.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"

#include "quarn/framework/plugin.h"

namespace framework {

class KvStore;

class StorePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;

  // The value under `key` of the store at `path` (relative to the application's data folder),
  // nothing when it has none. The store is loaded from its file on first use (any thread).
  base::Result<std::optional<nlohmann::json>> read_entry(const App& app, std::string_view path, std::string_view key);
  // Sets `key` to `value` and saves the store to its file at once (any thread).
  base::Status write_entry(const App& app, std::string_view path, std::string_view key, const nlohmann::json& value);

 private:
  // The store at `path`, loaded on first use.
  base::Result<std::shared_ptr<KvStore>> open(const App& app, std::string_view path);

  std::mutex stores_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores_;
};

}  // namespace framework
