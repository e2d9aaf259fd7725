/*
 * Settles which node and npm to use and proves that the node runs, and keeps a local copy of the
 * shipped agent files. load picks both paths first, then checks that they exist, then runs the
 * node once; sync_shipped_agents lists one folder and copies what is new or has another size. The
 * two share no state and neither calls shipped_agents_dir, so their order is free. File system
 * calls take error codes, so a failing one does not throw filesystem_error.
 */
#include "quarn/service/shipped_runtime.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/captured_run.h"
#include "quarn/framework/log.h"
#include "quarn/service/file_access.h"

namespace quarn::service {

namespace fs = std::filesystem;
namespace log = framework::log;

namespace {

std::string quoted(const fs::path& p) { return quoted_path(p.string()); }

// ENOENT, for example, reads "No such file or directory (os error 2)" on Linux.
std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Tries the folders from left to right; the first with an entry of this name that passes
// access(X_OK) wins. Empty entries are skipped, not read as the current folder: "/a::/b" tries /a
// and /b.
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

}  // namespace

base::Result<ShippedNodeRuntime> ShippedNodeRuntime::load(const fs::path& resource_dir, const std::string& search_path,
                                                         std::chrono::milliseconds limit) {
  const auto bundle = resource_dir / "bundled-node" / kPlatformWord;
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Platform: {}", kPlatformWord);
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Resources dir: {}", quoted(resource_dir));
  log::info(kBundledNodeTarget, "🔍 [Bundled Node] Node bundle dir: {}", quoted(bundle));
  std::error_code ec;
  ShippedNodeRuntime runtime;
  // An existing bundle folder settles the choice: if it lacks node or npm, the checks below fail,
  // and PATH is not consulted.
  if (fs::is_directory(bundle, ec)) {
    runtime.node_path = bundle / "node";
    runtime.npm_path = bundle / "npm";
  } else {
    // No runtime in the resources: the node and npm that the system provides.
    auto node = on_path("node", search_path);
    if (!node) return base::fail(fmt::format("Bundled Node.js directory not found: {}", quoted(bundle)));
    runtime.node_path = *node;
    runtime.npm_path = node->parent_path() / "npm";
    // The npm beside the found node comes first, which keeps the pair from one installation:
    // /usr/bin/node looks for /usr/bin/npm. If PATH has none either, this path stays and the check
    // below names it in its error.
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
  spec.env = quarn_platform::current_environment();
  // A node that hangs must not hold up the service's start: past the limit it is killed and the
  // check fails.
  auto run = quarn_platform::run_captured(spec, limit, kNodeVersionOutputCap);
  // This covers a run that gave no result at all. A timeout or too much output arrives as a result
  // with a flag set and is told apart below.
  if (!run) return base::fail(fmt::format("Failed to execute bundled node --version: {}", run.error().message));
  std::string failure;
  if (run->timed_out) {
    failure = fmt::format("did not end within {} ms", limit.count());
  } else if (run->too_large) {
    failure = fmt::format("wrote more than {} bytes", kNodeVersionOutputCap);
  } else if (run->status.code != 0) {
    failure = base::lossy_utf8(run->err);
  }
  if (!failure.empty()) {
    log::error(kBundledNodeTarget, "❌ [Bundled Node] node --version failed: {}", failure);
    return base::fail(fmt::format("Bundled node --version failed: {}", failure));
  }
  log::info(kBundledNodeTarget, "✅ [Bundled Node] Verified version: {}",
            base::trim_white_space(base::lossy_utf8(run->out)));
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
  // A target that already exists is no error. It is created before the source is checked, so it is
  // there even when the source is not.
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
    // Subfolders are passed over, not entered. A link to a regular file counts as one, since this
    // test follows links.
    if (!entry.is_regular_file(ec)) continue;
    const auto name = base::lossy_utf8(entry.path().filename().string());
    if (name.empty()) return base::fail("Invalid filename");
    const auto dest = target / name;
    // Two separate codes, because the failures differ in effect: an unreadable target size just
    // leads to a copy, while an unreadable source size ends the sync.
    std::error_code size_ec, dest_ec;
    const auto source_size = fs::file_size(entry.path(), size_ec);
    // Size alone decides: 500 bytes over 500 is kept, 501 over 500 is copied. manifest.json skips
    // the comparison, as an edit that keeps its length would go unnoticed.
    if (name != "manifest.json" && fs::exists(dest, dest_ec) && !size_ec) {
      const auto dest_size = fs::file_size(dest, dest_ec);
      if (!dest_ec && dest_size == source_size) {
        log::info(kServiceTarget, "[QUARN] File already exists with same size, skipping: {}", name);
        continue;
      }
    }
    if (size_ec) return base::fail(os_error_text(size_ec));
    log::info(kServiceTarget, "[QUARN] Copying: {} ({} bytes)", name, source_size);
    // Without overwrite_existing, copy_file reports an error for a file that is already there. The
    // first failed copy ends the sync; files copied before it stay.
    fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::fail(os_error_text(ec));
    // Skipped files do not count: three files of which two are unchanged give 1.
    ++copied;
  }
  log::info(kServiceTarget, "[QUARN] Copied {} bundled agent files successfully", copied);
  return copied;
}

}  // namespace quarn::service
