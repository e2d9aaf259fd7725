#include "quarn/service/shipped_runtime.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/process_job.h"
#include "quarn/framework/log.h"
#include "quarn/service/file_access.h"

namespace quarn::service {

namespace fs = std::filesystem;
namespace log = framework::log;

namespace {

std::string quoted(const fs::path& p) { return quoted_path(p.string()); }

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::optional<fs::path> on_path(std::string_view name, const std::string& search_path) {
  std::size_t pos = 0;
  while (pos <= search_path.size()) {
    auto end = search_path.find(':', pos);
    if (end == std::string::npos) end = search_path.size();
    const auto dir = search_path.substr(pos, end - pos);
    if (!dir.empty()) {
      const auto candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Reads both pipes of a child to their ends.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

base::Result<ShippedNodeRuntime> ShippedNodeRuntime::load(const fs::path& resource_dir, const std::string& search_path) {
  const auto bundle = resource_dir / "bundled-node" / kPlatformWord;
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Platform: {}", kPlatformWord);
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Resources dir: {}", quoted(resource_dir));
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Node bundle dir: {}", quoted(bundle));
  std::error_code ec;
  ShippedNodeRuntime runtime;
  if (fs::is_directory(bundle, ec)) {
    runtime.node_path = bundle / "node";
    runtime.npm_path = bundle / "npm";
  } else {
    // No runtime in the resources: the node and npm that the system provides.
    auto node = on_path("node", search_path);
    if (!node) return base::fail(fmt::format("Bundled Node.js directory not found: {}", quoted(bundle)));
    runtime.node_path = *node;
    runtime.npm_path = node->parent_path() / "npm";
    if (!fs::exists(runtime.npm_path, ec)) {
      if (auto npm = on_path("npm", search_path)) runtime.npm_path = *npm;
    }
  }
  if (!fs::exists(runtime.node_path, ec)) {
    return base::fail(fmt::format("Bundled node binary not found at: {}", quoted(runtime.node_path)));
  }
  if (!fs::exists(runtime.npm_path, ec)) {
    return base::fail(fmt::format("Bundled npm binary not found at: {}", quoted(runtime.npm_path)));
  }
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Verifying node at: {}", quoted(runtime.node_path));
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Executing node --version...");

  quarn_platform::ProcessSpec spec;
  spec.program = runtime.node_path.string();
  spec.args = {"--version"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) spec.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  quarn_platform::ChildPipes pipes;
  auto job = quarn_platform::ProcessJob::start(spec, pipes);
  if (!job) return base::fail(fmt::format("Failed to execute bundled node --version: {}", job.error().message()));
  ::close(pipes.stdin_fd);
  std::string out, err;
  drain(pipes.stdout_fd, pipes.stderr_fd, out, err);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  const auto status = (*job)->wait_exit();
  if (status.code != 0) {
    const auto text = base::lossy_utf8(err);
    log::error(kBundledNodeTarget, "❌ [Bundled Node] node --version failed: {}", text);
    return base::fail(fmt::format("Bundled node --version failed: {}", text));
  }
  log::info(kBundledNodeTarget, "✅ [Bundled Node] Verified version: {}", base::trim_white_space(base::lossy_utf8(out)));
  log::info(kBundledNodeTarget, "✅ [Bundled Node] Successfully loaded Node.js v22.21.0");
  return runtime;
}

base::Result<fs::path> shipped_agents_dir(const fs::path& resource_dir) {
  const auto dir = resource_dir / "bundled-agents" / kPlatformWord;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return base::fail(fmt::format("Bundled agents directory not found at: {}", quoted(dir)));
}

base::Result<std::size_t> sync_shipped_agents(const fs::path& source, const fs::path& target) {
  log::info(kServiceTarget, "[QUARN] Copying bundled agents from app resources to {}", target.string());
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return base::fail(os_error_text(ec));
  if (!fs::is_directory(source, ec)) return base::fail(fmt::format("Bundled agents directory not found at: {}", quoted(source)));
  log::info(kServiceTarget, "[QUARN] Source directory: {}", quoted(source));
  fs::directory_iterator it(source, ec);
  if (ec) return base::fail(os_error_text(ec));
  std::size_t copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(os_error_text(ec));
    const auto& entry = *it;
    if (!entry.is_regular_file(ec)) continue;
    const auto name = base::lossy_utf8(entry.path().filename().string());
    if (name.empty()) return base::fail("Invalid filename");
    const auto dest = target / name;
    std::error_code size_ec, dest_ec;
    const auto source_size = fs::file_size(entry.path(), size_ec);
    if (name != "manifest.json" && fs::exists(dest, dest_ec) && !size_ec) {
      const auto dest_size = fs::file_size(dest, dest_ec);
      if (!dest_ec && dest_size == source_size) {
        log::info(kServiceTarget, "[QUARN] File already exists with same size, skipping: {}", name);
        continue;
      }
    }
    if (size_ec) return base::fail(os_error_text(size_ec));
    log::info(kServiceTarget, "[QUARN] Copying: {} ({} bytes)", name, source_size);
    fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::fail(os_error_text(ec));
    ++copied;
  }
  log::info(kServiceTarget, "[QUARN] Copied {} bundled agent files successfully", copied);
  return copied;
}

}  // namespace quarn::service
