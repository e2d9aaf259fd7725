// Shared pieces of the session end-to-end tests: the scripted Anthropic Messages server as a child
// process, the environment that points the real Claude Code adapter at it, a shipped-agents folder
// whose "claude-code" archive holds the hub's scripted agent instead, and the processes of a tree.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_job.h"
#include "quarn/service/command_worker.h"

namespace quarn::session_e2e {

namespace fs = std::filesystem;

// The text the scripted model writes with its Write tool, and the one it greets with.
inline constexpr const char* kWrittenText = "written by the scripted model\n";
inline constexpr const char* kHelloText = "Hello from the scripted model, in several words.";

// A bound for one step of an agent on a slow, loaded machine: generous, only there so that a lost
// answer fails the test instead of hanging it.
inline constexpr std::chrono::seconds kStepBound{180};

// The service's time limits for a machine that unpacks and starts the adapter slowly: the tests
// check what the agents answer, not how fast.
inline const quarn::service::CommandLimits kSlowMachineLimits{
    .initialize = std::chrono::seconds(300), .new_session = std::chrono::seconds(300),
    .load_session = std::chrono::seconds(300)};

inline std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The scripted model server (scripted_model.mjs) in a process job of its own; it ends when this
// object closes its standard input, and the job kills whatever is left.
class ScriptedModel {
 public:
  ScriptedModel() {
    quarn_platform::ProcessSpec spec;
    spec.program = QUARN_NODE;
    spec.args = {std::string(QUARN_SESSION_TESTS_DIR) + "/scripted_model.mjs"};
    spec.env = own_environment();
    auto job = quarn_platform::ProcessJob::start(spec, pipes_);
    if (!job) {
      ADD_FAILURE() << "scripted model did not start: " << job.error().message();
      return;
    }
    job_ = *job;
    ::close(pipes_.stderr_fd);
    pipes_.stderr_fd = -1;
    reader_ = std::thread([this] { read_lines(); });
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !url_.empty() || ended_; }) || url_.empty()) {
      ADD_FAILURE() << "scripted model printed no url";
    }
  }
  ~ScriptedModel() {
    if (pipes_.stdin_fd >= 0) ::close(pipes_.stdin_fd);
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; });
    }
    // A server that did not end on its own is killed; its output then ends as well.
    if (job_) (void)job_->terminate();
    if (reader_.joinable()) reader_.join();
    if (pipes_.stdout_fd >= 0) ::close(pipes_.stdout_fd);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  std::string url() const {
    std::lock_guard lock(mutex_);
    return url_;
  }

  // Every model call so far: {"text": last user turn, "toolResult": bool, "tools": count}.
  std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until a model call of the agent's turn (one that offers tools, unlike side calls such
  // as titles) has a last user turn that contains `text`.
  bool wait_for_request_with(const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kStepBound, [&] {
      for (const auto& r : requests_)
        if (r.value("tools", 0) > 0 && r.value("text", "").find(text) != std::string::npos) return true;
      return ended_;
    }) && !ended_;
  }

  // The variables that send the Claude Code adapter's model calls here (a dummy key: the server
  // checks none), and keep it from calling anywhere else.
  std::vector<std::pair<std::string, std::string>> claude_environment() const {
    return {{"ANTHROPIC_BASE_URL", url()},
            {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
            {"IS_SANDBOX", "1"},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"DISABLE_TELEMETRY", "1"}};
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const auto n = ::read(pipes_.stdout_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        if (line.starts_with("url ")) {
          url_ = line.substr(4);
        } else if (line.starts_with("request ")) {
          requests_.push_back(nlohmann::json::parse(line.substr(8), nullptr, false));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  quarn_platform::ChildPipes pipes_;
  std::shared_ptr<quarn_platform::ProcessJob> job_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string url_;
  std::vector<nlohmann::json> requests_;
  bool ended_ = false;
};

// Runs a program to its end; its exit code (-1 when it could not start).
inline int run_program(const std::string& program, std::vector<std::string> args, const fs::path& cwd) {
  quarn_platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = own_environment();
  spec.cwd = cwd;
  quarn_platform::ChildPipes pipes;
  auto job = quarn_platform::ProcessJob::start(spec, pipes);
  if (!job) return -1;
  ::close(pipes.stdin_fd);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  return (*job)->wait_exit().shell_code();
}

// A resources folder whose shipped "claude-code" archive is the hub's scripted agent
// (tests/hub/fake_agent), packed with the protocol SDK and zod beside it, as the sidecar installs
// a shipped agent. Returns the resources folder (its bundled-agents/linux-x64 holds the archive).
inline fs::path scripted_agent_resources(const fs::path& root) {
  const fs::path tests = fs::path(QUARN_SESSION_TESTS_DIR).parent_path();
  const fs::path tree = root / "tree";
  const fs::path pkg = tree / "node_modules" / "@zed-industries" / "claude-code-acp";
  fs::create_directories(pkg / "dist");
  fs::copy_file(tests / "hub" / "fake_agent" / "index.js", pkg / "dist" / "index.js");
  std::ofstream(pkg / "package.json")
      << R"({"name":"@zed-industries/claude-code-acp","version":"0.0.1-fake","type":"module",)"
      << R"("dependencies":{"@agentclientprotocol/sdk":"*","zod":"*"}})";
  for (const char* dep : {"@agentclientprotocol/sdk", "zod"}) {
    fs::create_directories((tree / "node_modules" / dep).parent_path());
    fs::copy(tests / "node_modules" / dep, tree / "node_modules" / dep, fs::copy_options::recursive);
  }
  const fs::path resources = root / "resources";
  const fs::path agents = resources / "bundled-agents" / "linux-x64";
  fs::create_directories(agents);
  EXPECT_EQ(run_program("zip", {"-q", "-r", "-X", (agents / "claude-code.zip").string(), "node_modules"}, tree), 0);
  std::ofstream(agents / "manifest.json") << R"({"agents":[{"name":"claude-code","version":"0.0.1-fake"}]})";
  return resources;
}

// The pids of every live process whose parent chain reaches `root` (root excluded), from /proc.
// The sidecar's job forker (named "quarn-jobs") is left out: it runs as long as the sidecar, and
// the guardians it forks and their trees are counted.
inline std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, char> states;
  std::set<pid_t> forkers;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(fs::path("/proc") / name / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      const pid_t pid = std::stoi(name);
      states[pid] = stat[close + 2];
      parents[pid] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
      const auto open = stat.find('(');
      if (open != std::string::npos && open < close && stat.compare(open + 1, close - open - 1, "quarn-jobs") == 0)
        forkers.insert(pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, parent] : parents) {
    if (states[pid] == 'Z' || forkers.contains(pid)) continue;
    for (pid_t p = parent; p > 0;) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      const auto it = parents.find(p);
      if (it == parents.end()) break;
      p = it->second;
    }
  }
  return out;
}

inline bool alive(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace quarn::session_e2e
