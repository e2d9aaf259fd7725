/*
 * Reads the process environment into a map and serves copies of it from a cache. A capture looks
 * at the cache under a shared lock, reads the environment with no lock held, and stores the result
 * under an exclusive lock.
 */
#include "quarn/shell_env.h"

#include <unistd.h>

#include "base/error.h"
#include "quarn/framework/log.h"
#include "quarn/logging.h"

extern char** environ;

namespace quarn {

namespace log = framework::log;

std::optional<std::string> find_path_variable(const EnvSnapshot& env) {
  // The map is sorted by byte value, so with both "PATH" and "Path" present, "PATH" wins.
  for (const auto& [name, value] : env) {
    if (name.size() != 4) continue;
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower == "path") return value;
  }
  return std::nullopt;
}

EnvSnapshot current_process_environment() {
  EnvSnapshot env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

EnvSnapshot ShellEnvironment::capture() {
  using namespace std::chrono;
  std::optional<EnvSnapshot> result;
  {
    std::shared_lock lock(mutex_);
    // The age is cut to whole seconds: 299.9 s counts as 299 and is still fresh, 300 s is not.
    if (cache_ && duration_cast<seconds>(clock_() - cache_->captured).count() < 300)
      result = cache_->snapshot;
  }
  if (!result) {
    EnvSnapshot fallback = reader_();
    auto captured = [&]() -> base::Result<EnvSnapshot> {
      log::info(kShellEnvTarget, "Capturing Linux environment from current process");
      EnvSnapshot env = reader_();
      if (!find_path_variable(env)) return base::fail("No PATH found in Linux environment");
      log::info(kShellEnvTarget, "Captured {} environment variables from Linux", env.size());
      return env;
    }();
    if (captured) {
      log::info(kShellEnvTarget, "Successfully captured login shell environment");
      result = std::move(*captured);
    } else {
      log::warn(kShellEnvTarget, "Failed to capture shell environment: {}. Using current process environment.",
                captured.error().message);
      result = std::move(fallback);
    }
    // The shared lock was released above, as a shared_mutex cannot be upgraded. Callers that miss
    // together each capture, and the last one's entry stays. The fallback is cached as well.
    std::unique_lock lock(mutex_);
    cache_ = Entry{*result, clock_()};
  }
  // Affects only the log line; the snapshot is returned either way.
  const auto path = result->find("PATH");
  if (path == result->end() ||
      (path->second.find("/node/") == std::string::npos && path->second.find("/nvm/") == std::string::npos))
    log::info(kShellEnvTarget, "Using login shell environment, Node.js will be downloaded if needed");
  return std::move(*result);
}

EnvSnapshot capture_shell_environment() {
  static ShellEnvironment env([] { return std::chrono::steady_clock::now(); }, current_process_environment);
  return env.capture();
}

}  // namespace quarn
