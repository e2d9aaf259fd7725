#include "model-proxy/proxy_log.h"

#include <mutex>
#include <string>

namespace model_proxy {

std::shared_ptr<spdlog::logger> proxy_logger(std::string_view target) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // The sidecar registered the same target meanwhile: use its logger.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

}  // namespace model_proxy
