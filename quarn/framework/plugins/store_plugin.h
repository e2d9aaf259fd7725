// The key-value store ("store"): JSON objects kept in files, relative paths in the application's
// data folder. Every window that loads the same path shares one store; a page holds it by rid.
//
//   load {path, options?{defaults, autoSave: bool | ms}} -> rid     get_store {path} -> rid | null
//   set {rid, key, value}   get {rid, key} -> [value, exists]   has / delete {rid, key} -> bool
//   clear / reset / reload / save {rid}   keys / values / entries / length {rid}
//
// With autoSave (the default, 100 ms) a change is written that long after the last change.
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "quarn/framework/plugin.h"

namespace framework {

class KvStore;

class StorePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;

 private:
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores_;  // main thread only
};

}  // namespace framework
