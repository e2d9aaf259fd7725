// A hash map behind its own mutex, shared by every copy of the sidecar's state. Each call takes the
// lock for exactly one map operation and the copy of its result, and never calls out while it
// holds it, so callers on any thread (event-loop threads included) can use it without care for
// lock order or suspension points.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn_server {

// The key's hash mixed with a seed drawn for each map: where a key lands, and so the order in
// which a map lists its entries, differs from map to map and from run to run, and nothing can
// come to depend on it.
template <class K>
struct SeededHash {
  std::uint64_t seed = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
  std::size_t operator()(const K& key) const noexcept {
    // splitmix64's finaliser over the key's own hash and the seed.
    std::uint64_t x = static_cast<std::uint64_t>(std::hash<K>{}(key)) ^ seed;
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
};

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
  std::unordered_map<K, V, SeededHash<K>> map_;
};

}  // namespace quarn_server
