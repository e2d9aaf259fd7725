/*
 * Finds the user's home folder and the Node.js and npm executables from the environment, with the
 * password database as a second source for the home folder. The executable search is a plain walk
 * over a PATH value and does not read the environment itself; the Node.js lookup supplies that
 * value and logs the outcome.
 */
#include "system/system.h"

#include <pwd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_system {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  // One logger per target; it shares the sinks and level of the process logger the start-up set.
  if (auto existing = spdlog::get("system")) return existing;
  // Reached only when the name is not registered yet, because registering a name twice throws.
  auto created = spdlog::default_logger()->clone("system");
  spdlog::register_logger(created);
  return created;
}

std::optional<std::filesystem::path> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles, 16384 to 32768 and so on. Any other
  // outcome ends the loop, and a missing entry or an error leaves found null.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the path must be copied before returning.
  return std::filesystem::path(found->pw_dir);
}

bool is_executable_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  // Both tests are needed: access also grants X_OK for a folder that may be entered.
  return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view to_text(NodeRuntimeError error) {
  switch (error) {
    case NodeRuntimeError::NodeNotFound:
      return "node not found";
    case NodeRuntimeError::NpmNotFound:
      return "npm not found";
  }
  return "node not found";
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  if (auto home = home_from_passwd()) return *home;
  std::fputs("home directory not found\n", stderr);
  std::fflush(stderr);
  // Runs no exit handlers or static destructors and need not flush streams, hence the explicit
  // flush before it.
  std::_Exit(101);
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path) {
  std::size_t start = 0;
  // For "/a:/b", size 5, start goes 0, 3, 6 and the loop ends. An empty value gets one pass with
  // an empty entry, which is skipped.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view entry = search_path.substr(start, end - start);
    if (!entry.empty()) {
      auto candidate = std::filesystem::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::variant<NodeRuntime, NodeRuntimeError> find_node_and_npm() {
  const char* path_value = std::getenv("PATH");
  std::string_view search_path = path_value != nullptr ? path_value : "";
  auto node = find_executable("node", search_path);
  if (!node) {
    SPDLOG_LOGGER_ERROR(logger(), 
        "Node.js not found in PATH. This usually means the parent process didn't set up the "
        "environment correctly.");
    return NodeRuntimeError::NodeNotFound;
  }
  auto npm = find_executable("npm", search_path);
  if (!npm) {
    SPDLOG_LOGGER_ERROR(logger(), "npm not found in PATH");
    return NodeRuntimeError::NpmNotFound;
  }
  SPDLOG_LOGGER_INFO(logger(), "✅ Found Node.js in PATH: {}", node->string());
  // The paths are moved out here, so the log line that uses node has to come first.
  return NodeRuntime{std::move(*node), std::move(*npm)};
}

}  // namespace quarn_system
