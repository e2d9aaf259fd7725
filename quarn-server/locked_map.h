// A hash map behind its own mutex, shared by every copy of the sidecar's state. Each call takes the
// lock for exactly one map operation and the copy of its result, and never calls out while it
// holds it, so callers on any thread (event-loop threads included) can use it without care for
// lock order or suspension points.
#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn_server {

template <class K, class V>
class LockedMap {
 public:
  // Inserts, or replaces the value of an existing key (the stored key is kept).
  void set(const K& key, V value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (!inserted) it->second = std::move(value);
  }

  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second);
    map_.erase(it);
    return value;
  }

  // Changes the stored value in place when the key is present; `change` must not call out.
  template <class F>
  bool update(const K& key, F&& change) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    change(it->second);
    return true;
  }

  std::vector<K> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<K> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
  }

  std::vector<std::pair<K, V>> entries() const {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V> map_;
};

}  // namespace quarn_server
