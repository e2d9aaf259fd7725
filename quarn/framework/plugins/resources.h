// Native objects that pages hold by number ("rid"): open files, key-value stores, watchers. The
// table is shared by the plugins that hand out such numbers; "plugin:resources|close" drops one.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace framework {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> r) {
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(r));
    return rid;
  }
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return items_.erase(rid) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

}  // namespace framework
