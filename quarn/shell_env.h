// The environment from which start-up sets the process PATH: a snapshot of the current process's
// environment, cached process-wide and reused while it is younger than 300 seconds.
//
// Thread safety: any thread may capture; callers get copies and never share the cached map.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace quarn {

using EnvSnapshot = std::map<std::string, std::string>;

// The value of the first variable whose name is "PATH" in any letter case.
std::optional<std::string> find_path_variable(const EnvSnapshot& env);

// The environment of the current process.
EnvSnapshot current_process_environment();

class ShellEnvironment {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Reader = std::function<EnvSnapshot()>;

  ShellEnvironment(Clock clock, Reader reader) : clock_(std::move(clock)), reader_(std::move(reader)) {}

  // The cached snapshot while younger than 300 s, else a fresh capture. Never fails: without a
  // PATH it warns and hands back the process environment all the same.
  EnvSnapshot capture();

 private:
  struct Entry {
    EnvSnapshot snapshot;
    std::chrono::steady_clock::time_point captured;
  };
  Clock clock_;
  Reader reader_;
  std::shared_mutex mutex_;
  std::optional<Entry> cache_;
};

// The process-wide snapshot.
EnvSnapshot capture_shell_environment();

}  // namespace quarn
