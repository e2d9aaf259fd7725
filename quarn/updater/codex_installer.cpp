/*
 * Installs the codex-acp binary from the newest matching zip in a local archive folder into a
 * per-version folder under the home directory. The archive is chosen by the version in its file
 * name, unpacked into a temporary sibling folder, checked for its binary and only then renamed to
 * its final place. If the binary is already there, unpacking is skipped. Either way, older version
 * folders are removed last. A failure before the rename leaves the temporary folder to a guard
 * that deletes it.
 */
#include "quarn/updater/codex_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "quarn/framework/log.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
namespace log = framework::log;

constexpr std::string_view kTarget = "tarvel_lib::codex_installer";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads one dotted part as a number; whatever is not wholly digits, or does not fit 32 bits,
// counts as 0. So "12" is 12, "+7" is 7, and "3-beta" is 0, not 3. The plus sign is stripped by
// hand because from_chars does not accept one.
std::uint32_t part_value(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

std::vector<std::uint32_t> parts_of(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::uint32_t> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(part_value(v.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// -1, 0, 1 by numeric parts.
int compare_parts(std::string_view a, std::string_view b) {
  auto pa = parts_of(a), pb = parts_of(b);
  // The shorter list is filled up with zeros, so "1.2" equals "1.2.0", and parts compare as
  // numbers, so "1.10" is above "1.9".
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::uint32_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken; a call
    // interrupted by a signal is tried again.
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Deletes its folder when the scope is left, by whichever return. Clearing `path` disarms it, and
// errors are swallowed because a destructor has nobody to report them to.
struct RemoveTree {
  fs::path path;
  ~RemoveTree() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// True when `a` belongs before `b`: the higher version first, and for equal versions the later
// file time.
bool compare_codex_archive_versions(const CodexArchive& a, const CodexArchive& b) {
  int order = compare_parts(a.version, b.version);
  if (order != 0) return order > 0;
  return a.modified > b.modified;
}

base::Result<std::pair<fs::path, std::string>> find_codex_archive(const fs::path& archive_parent,
                                                                   std::string_view platform) {
  const fs::path folder = archive_parent / "codex-acp";
  const std::string prefix = "codex-acp-";
  const std::string suffix = fmt::format("-{}.zip", platform);
  std::error_code ec;
  if (!fs::exists(folder, ec)) return base::fail(fmt::format("Codex archive directory not found at {}", folder.string()));
  log::info(kTarget, "[CODEX] Searching for archive with prefix '{}' and suffix '{}' in {}", prefix, suffix,
            folder.string());
  std::vector<CodexArchive> found;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(ec.message());
    const std::string name = it->path().filename().string();
    // The length test demands at least one character of version and keeps the subtraction below
    // from wrapping. For the platform "linux-x64", "codex-acp-1.2.0-linux-x64.zip" has 29
    // characters, 10 of prefix and 14 of suffix, which leaves the 5 of "1.2.0".
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!version.starts_with('v')) version.insert(0, "v");
    std::error_code time_ec;
    auto modified = fs::last_write_time(it->path(), time_ec);
    // An unreadable time becomes 1970, so the file stays a candidate but loses a tie against a
    // newer one.
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    log::info(kTarget, "[CODEX] Found archive: {} (version: {})", name, version);
    found.push_back({it->path(), std::move(version), modified});
  }
  if (found.empty()) {
    return base::fail(fmt::format("No matching codex archive found for architecture '{}' in {}", platform,
                                  folder.string()));
  }
  std::stable_sort(found.begin(), found.end(), compare_codex_archive_versions);
  log::info(kTarget, "[CODEX] Selected highest version: {} at {}", found.front().version, found.front().path.string());
  return std::pair{found.front().path, found.front().version};
}

// Rebuilds an entry name as a relative path from its plain parts, splitting at both kinds of
// slash. Empty parts, "." and ".." are dropped, not resolved: "/a/../b" gives "a/b" and "C:\x"
// gives "x". A name with no plain part gives an empty path, which the extraction skips.
fs::path safe_codex_entry_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  fs::path out;
  bool first = true;
  for (;;) {
    const std::size_t end = name.find_first_of("/\\");
    std::string_view part = name.substr(0, end);
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      part.remove_prefix(2);  // a drive prefix
    }
    first = false;
    if (!part.empty() && part != "." && part != "..") out /= std::string(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return out;
}

base::Status extract_codex_archive(const fs::path& archive_path, const fs::path& target) {
  log::info(kTarget, "[CODEX] Extracting zip to {}", target.string());
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::fail(fmt::format("cannot read {}: {}", archive_path.string(), archive_error_string(a.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    const fs::path relative = safe_codex_entry_name(name);
    if (relative.empty()) continue;
    const fs::path out = target / relative;
    const auto type = archive_entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR || name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(out, ec);
      if (ec) return base::fail(fmt::format("{}: {}", out.string(), ec.message()));
      continue;
    }
    if (type != AE_IFREG) {
      log::warn(kTarget, "[CODEX] Skipping {} (not a file)", name);
      continue;
    }
    if (archive_entry_is_encrypted(entry)) return base::fail(fmt::format("{}: the entry is encrypted", name));
    fs::create_directories(out.parent_path(), ec);
    if (ec) return base::fail(fmt::format("{}: {}", out.parent_path().string(), ec.message()));
    // Keeps the entry's permission bits, drops the set-id and sticky bits, and lets the owner read
    // and write: 0444 becomes 0644, before the umask is applied.
    mode_t mode = (archive_entry_perm(entry) & 0777) | 0600;
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link; O_TRUNC lets a
    // later entry of the same name replace the earlier one.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return base::fail(fmt::format("{}: {}", out.string(), errno_text(errno)));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // Errors in the loop are kept here instead of returned at once, so that control still reaches
    // the close below.
    base::Status status;
    for (;;) {
      int rb = archive_read_data_block(a.get(), &block, &size, &offset);
      if (rb == ARCHIVE_EOF) break;
      if (rb != ARCHIVE_OK && rb != ARCHIVE_WARN) {
        status = base::fail(fmt::format("{}: {}", name, archive_error_string(a.get())));
        break;
      }
      // Each block says where it belongs in the file, and libarchive may leave out gaps; without
      // the seek, later data would move up into them.
      if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        status = base::fail(fmt::format("{}: {}", out.string(), errno_text(errno)));
        break;
      }
      if (auto w = write_all(fd, block, size); !w) {
        status = base::fail(fmt::format("{}: {}", out.string(), w.error().message));
        break;
      }
    }
    if (::close(fd) != 0 && status) status = base::fail(fmt::format("{}: {}", out.string(), errno_text(errno)));
    if (!status) return status;
  }
  return {};
}

base::Status remove_old_codex_versions(const fs::path& base, const std::string& keep) {
  std::error_code ec;
  if (!fs::exists(base, ec)) return {};
  fs::directory_iterator it(base, ec);
  if (ec) return base::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(ec.message());
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && name.find(".unpack-") != std::string::npos) {
      // An unpack that a crash interrupted: never a usable install.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      continue;
    }
    if (name == keep || name.starts_with('.')) continue;
    // With "v1.10.0" to keep, "v1.9.2" goes, while "v1.11.0" and "v1.10" stay. A name without
    // numbers reads as 0 and so counts as older.
    if (compare_parts(name, keep) >= 0) continue;  // the same or newer: kept
    log::info(kTarget, "[CODEX] Removing old version: {}", name);
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) log::warn(kTarget, "[CODEX] Failed to remove old version {}: {}", name, rm.message());
  }
  return {};
}

base::Result<fs::path> install_codex_acp(const fs::path& archive_parent, const fs::path& home) {
  auto found = find_codex_archive(archive_parent, kCodexPlatform);
  if (!found) return std::unexpected(found.error());
  const auto& [archive_path, version] = *found;
  if (home.empty()) return base::fail("Failed to get home directory");
  // This name does not hide the namespace in `base::fail`: before `::` only namespaces and types
  // are looked up.
  const fs::path base = home / ".quarn" / "agents" / "codex";
  const fs::path version_dir = base / version;
  const fs::path exe = version_dir / kCodexBinary;
  std::error_code ec;
  if (fs::exists(exe, ec)) {
    log::info(kTarget, "[CODEX] Binary already exists at {}", exe.string());
    if (auto removed = remove_old_codex_versions(base, version); !removed) return std::unexpected(removed.error());
    return exe;
  }
  log::info(kTarget, "[CODEX] Installing codex-acp version {}", version);
  log::info(kTarget, "[CODEX] Archive path: {}", archive_path.string());
  fs::create_directories(base, ec);
  if (ec) return base::fail("Failed to create version directory");
  // Staged inside `base` so that the later rename stays within one parent folder. The leading dot
  // and ".unpack-" are what the clean-up recognises leftovers by, and mkdtemp writes the real name
  // over the X's in place.
  std::string pattern = (base / fmt::format(".{}.unpack-XXXXXX", version)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail("Failed to create version directory");
  RemoveTree staging{fs::path(pattern)};
  base::Status unpacked;
  try {
    unpacked = extract_codex_archive(archive_path, staging.path);
  } catch (const std::exception& e) {
    // libarchive is loaded at its first call: one that cannot be loaded fails this install only.
    unpacked = base::fail(e.what());
  }
  if (!unpacked) return std::unexpected(unpacked.error());
  const fs::path staged_exe = staging.path / kCodexBinary;
  struct stat st{};
  // lstat looks at the entry itself, so a link under the binary's name is not accepted.
  if (::lstat(staged_exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(fmt::format("Binary not found after extraction: {}", exe.string()));
  }
  if (::chmod(staged_exe.c_str(), (st.st_mode & 0777) | 0755) != 0) {
    return base::fail(fmt::format("cannot make {} executable: {}", staged_exe.string(), errno_text(errno)));
  }
  // A version folder without its binary (an older, interrupted install) is replaced.
  fs::remove_all(version_dir, ec);
  if (ec) return base::fail("Failed to create version directory");
  // The rename makes the version visible in one step; it needs the target absent or empty, hence
  // the removal before it.
  fs::rename(staging.path, version_dir, ec);
  if (ec) return base::fail("Failed to create version directory");
  staging.path.clear();
  if (auto removed = remove_old_codex_versions(base, version); !removed) return std::unexpected(removed.error());
  log::info(kTarget, "[CODEX] ✅ Successfully installed codex-acp at {}", exe.string());
  return exe;
}

}  // namespace quarn::updater
