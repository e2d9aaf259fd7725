/*
 * Unpacks an archive so that its tree stays below the destination, and lets a finished tree take
 * the place of an older one. unpack_archive takes entries from libarchive's reader, checks name,
 * path on disk and link target, rewrites each one to a path under the canonical destination and
 * hands it to libarchive's disk writer. A failure leaves what was written so far, so unpack into a
 * StagingFolder, whose destructor clears the remains. replace comes last and ends that object's
 * ownership of the folder.
 */
#include "quarn-server/agent_descriptors/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace quarn_server {
namespace {

namespace fs = std::filesystem;

std::unexpected<UnpackError> unpack_fail(UnpackError::Stage stage, std::string cause) {
  return std::unexpected(UnpackError{stage, std::move(cause)});
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Whether `relative` (inside `root`) or any folder on the way to it is a symbolic link. Writing
// through a link could leave the destination even when every name is clean.
bool passes_through_link(const fs::path& root, const fs::path& relative) {
  // For "a/b/c" this looks at root/a, root/a/b and root/a/b/c in turn, so an entry whose own name
  // is already a link on disk is refused too. symlink_status describes the link itself instead of
  // following it.
  fs::path walk = root;
  for (const auto& part : relative) {
    walk /= part;
    std::error_code ec;
    auto status = fs::symlink_status(walk, ec);
    if (ec || !fs::exists(status)) return false;  // nothing further exists yet
    if (fs::is_symlink(status)) return true;
  }
  return false;
}

// Compares whole path components, not characters: with root /a/b, both /a/b/c and /a/b itself are
// inside, while /a/bc is not.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.lexically_normal();
  auto c = candidate.lexically_normal();
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  // A trailing empty component of `root` ("dir/") matches anything.
  return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

// A link is accepted when it is relative and, resolved from its own folder through what exists on
// disk now, stays inside the destination.
std::expected<void, std::string> check_link_target(const fs::path& root, const fs::path& link_relative,
                                                  std::string_view target) {
  if (target.empty()) return std::unexpected("empty link target");
  fs::path t(target);
  if (t.is_absolute()) return std::unexpected(fmt::format("absolute link target {}", target));
  std::error_code ec;
  // The target may come later in the archive, so weakly_canonical resolves the part that exists
  // and normalizes the rest by text. For link "bin/x", target "../lib/y" gives root/lib/y and
  // passes; "../../y" lands beside root and is refused.
  fs::path resolved = fs::weakly_canonical(root / link_relative.parent_path() / t, ec);
  if (ec) return std::unexpected(fmt::format("link target {}: {}", target, ec.message()));
  if (!inside(root, resolved)) {
    return std::unexpected(fmt::format("link {} points outside the destination", link_relative.generic_string()));
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> safe_entry_path(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (!text.empty() && text.front() == '/') return std::unexpected(fmt::format("absolute entry name {}", name));
  // A drive prefix ("C:") would be an absolute name on Windows.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(fmt::format("absolute entry name {}", name));
  }
  fs::path out;
  std::size_t start = 0;
  // An empty name gets one pass with an empty part, and a trailing slash gives a last empty part;
  // both are dropped. ".\a//b/" becomes a/b, while "a/../b" is refused although it would stay
  // inside.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (part == "..") return std::unexpected(fmt::format("entry name {} climbs out of the destination", name));
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

std::expected<void, UnpackError> unpack_archive(const fs::path& archive_path, ArchiveFormat format,
                                                const fs::path& destination) {
  using Stage = UnpackError::Stage;
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return unpack_fail(Stage::Open, "out of memory");
  if (format == ArchiveFormat::Zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // Names were checked above; these keep libarchive from acting on anything we let through.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return unpack_fail(Stage::Open, archive_text(in.get()));
  }
  std::error_code ec;
  // inside() compares by text and gets canonical link targets, so root must be canonical too. If a
  // folder above the destination were a link, good targets would otherwise seem to lie outside.
  const fs::path root = fs::canonical(destination, ec);
  if (ec) return unpack_fail(Stage::Write, fmt::format("{}: {}", destination.string(), ec.message()));

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so this lets warnings pass and stops on failed or
    // fatal results.
    if (r < ARCHIVE_WARN) return unpack_fail(Stage::Entry, archive_text(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    auto relative = safe_entry_path(raw_name != nullptr ? raw_name : "");
    if (!relative) return unpack_fail(Stage::Unsafe, relative.error());
    if (relative->empty()) continue;  // the destination itself
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // Hard links pass whatever type they report, as they are judged by their target below. The
    // next header read skips the data of an entry left out here.
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    if (passes_through_link(root, *relative)) {
      return unpack_fail(Stage::Unsafe, fmt::format("entry {} would be written through a link", relative->generic_string()));
    }
    if (hardlink != nullptr) {
      // A hard link names its target from the top of the archive, not from its own folder, so it
      // is checked like an entry name. It is then placed under root, because the writer would take
      // a relative path from the working folder.
      auto target = safe_entry_path(hardlink);
      if (!target) return unpack_fail(Stage::Unsafe, target.error());
      if (passes_through_link(root, *target)) {
        return unpack_fail(Stage::Unsafe, fmt::format("hard link {} reaches through a link", relative->generic_string()));
      }
      archive_entry_copy_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* link_target = archive_entry_symlink(entry);
      auto checked = check_link_target(root, *relative, link_target != nullptr ? link_target : "");
      if (!checked) return unpack_fail(Stage::Unsafe, checked.error());
    }
    archive_entry_copy_pathname(entry, (root / *relative).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return unpack_fail(Stage::Write, archive_text(out.get()));
    }
    // Folders and links are complete with their header, and a hard link shares its target's data.
    // Blocks carry their own offset, so gaps in sparse files are kept.
    if (hardlink == nullptr && type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb < ARCHIVE_WARN) return unpack_fail(Stage::Entry, archive_text(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return unpack_fail(Stage::Write, archive_text(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return unpack_fail(Stage::Write, archive_text(out.get()));
    }
  }
  // The writer puts off some folder attributes until it is closed, so an error can first show
  // here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return unpack_fail(Stage::Write, archive_text(out.get()));
  return {};
}

base::Status sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};  // nothing to flush
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(std::error_code(err, std::generic_category()).message());
  return {};
}

base::Result<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view hint) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::fail(fmt::format("{}: {}", parent.string(), ec.message()));
  std::string pattern = (parent / fmt::format(".{}.staging-XXXXXX", hint)).string();
  // mkdtemp fills in the six X's in the string itself, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(fmt::format("{}: {}", pattern, std::error_code(errno, std::generic_category()).message()));
  }
  return StagingFolder(fs::path(pattern));
}

// A moved-from path has no promised value, so it is cleared by hand; otherwise both objects could
// remove the same folder.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

base::Result<StagingFolder::Replaced> StagingFolder::replace(const fs::path& target) {
  Replaced result;
  std::error_code ec;
  fs::path aside;
  if (fs::exists(fs::symlink_status(target, ec))) {
    result.had_previous = true;
    // The old tree goes next to the staging folder and borrows its unique name:
    // ".codex-v1.staging-Ab3dEf" gives ".codex-v1.staging-Ab3dEf.previous".
    aside = path_;
    aside += ".previous";
    fs::rename(target, aside, ec);
    if (ec) return base::fail(fmt::format("set aside {}: {}", target.string(), ec.message()));
  }
  fs::rename(path_, target, ec);
  if (ec) {
    std::error_code restore;
    if (!aside.empty()) fs::rename(aside, target, restore);
    return base::fail(fmt::format("move {} to {}: {}", path_.string(), target.string(), ec.message()));
  }
  path_.clear();
  // The new tree is already in place here, so a leftover old one is reported in the result instead
  // of failing the call.
  if (!aside.empty()) {
    fs::remove_all(aside, ec);
    if (ec) result.previous_removal_error = ec.message();
  }
  return result;
}

}  // namespace quarn_server
