#include "quarn/git/git_worktree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "quarn/git/git_frame.h"

namespace quarn::git {
namespace {

// What the walk made of a tracked entry. An entry the walk never met is deleted from the work tree.
enum Verdict : std::uint8_t { kUnseen = 0, kSame, kModified, kHash };

constexpr unsigned kFileMode = 0100644;
constexpr unsigned kExecMode = 0100755;
constexpr unsigned kLinkMode = 0120000;

// The tracked content of one folder: its files (name, entry number) and its folders that hold
// tracked files, each sorted by name.
struct Folder {
  std::vector<std::pair<std::string_view, std::size_t>> files;
  std::vector<std::string_view> folders;
};

// A name the index does not hold, found in a folder that it does.
struct Stranger {
  std::string path;
  bool folder = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool config_flag(git_config* config, const char* key, bool fallback) {
  int value = 0;
  if (git_config_get_bool(&value, config, key) < 0) {
    git_error_clear();
    return fallback;
  }
  return value != 0;
}

bool time_eq(const git_index_time& t, const struct timespec& s) {
  return t.seconds == static_cast<std::int32_t>(s.tv_sec) && t.nanoseconds == static_cast<std::uint32_t>(s.tv_nsec);
}

bool not_older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// The index file as read from disk: its entries (paths pointing into `bytes` or `paths`) and its
// trailing checksum.
struct IndexFile {
  std::string bytes;
  std::deque<std::string> paths;
  std::vector<git_index_entry> entries;
  git_oid checksum{};
  struct timespec stamp{};
};

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

// Reads the entries of the index file at `path` (versions 2 to 4) so that the walk can start while
// libgit2 reads the same file; false on anything unexpected, true with no entries when there is no
// index file yet.
bool read_index_file(const std::string& path, IndexFile& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.stamp = st.st_mtim;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  const std::string& b = out.bytes;
  constexpr std::size_t kHeader = 12, kHash = 20, kFixed = 62;
  if (b.size() < kHeader + kHash || b.compare(0, 4, "DIRC") != 0) return false;
  const std::uint32_t version = be32(b.data() + 4);
  const std::uint32_t count = be32(b.data() + 8);
  if (version < 2 || version > 4 || count > b.size() / kFixed) return false;
  git_oid_fromraw(&out.checksum, reinterpret_cast<const unsigned char*>(b.data() + b.size() - kHash));
  const std::size_t end = b.size() - kHash;
  out.entries.reserve(count);
  std::string previous;  // version 4 names are written against the name before
  std::size_t at = kHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + kFixed + 2 > end) return false;
    const char* p = b.data() + at;
    git_index_entry e{};
    e.ctime = {static_cast<std::int32_t>(be32(p)), be32(p + 4)};
    e.mtime = {static_cast<std::int32_t>(be32(p + 8)), be32(p + 12)};
    e.dev = be32(p + 16);
    e.ino = be32(p + 20);
    e.mode = be32(p + 24);
    e.uid = be32(p + 28);
    e.gid = be32(p + 32);
    e.file_size = be32(p + 36);
    git_oid_fromraw(&e.id, reinterpret_cast<const unsigned char*>(p + 40));
    e.flags = be16(p + 60);
    std::size_t fixed = kFixed;
    if ((e.flags & GIT_INDEX_ENTRY_EXTENDED) != 0) {
      if (version < 3) return false;
      e.flags_extended = be16(p + 62);
      fixed += 2;
    }
    const std::size_t name_at = at + fixed;
    if (version < 4) {
      const std::size_t nul = b.find('\0', name_at);
      if (nul == std::string::npos || nul >= end) return false;
      e.path = b.data() + name_at;
      at += (fixed + (nul - name_at) + 8) & ~std::size_t{7};
    } else {
      std::size_t q = name_at;
      if (q >= end) return false;
      auto c = static_cast<unsigned char>(b[q++]);
      std::size_t strip = c & 127;
      while ((c & 128) != 0) {
        if (q >= end || strip > (std::size_t{1} << 48)) return false;
        c = static_cast<unsigned char>(b[q++]);
        strip = ((strip + 1) << 7) + (c & 127);
      }
      const std::size_t nul = b.find('\0', q);
      if (nul == std::string::npos || nul >= end || strip > previous.size()) return false;
      previous.resize(previous.size() - strip);
      previous.append(b, q, nul - q);
      e.path = out.paths.emplace_back(previous).c_str();
      at = nul + 1;
    }
    if (at > end) return false;
    out.entries.push_back(e);
  }
  return true;
}

// The work tree and what the index says of it, shared read-only by the walking threads.
class Scan {
 public:
  // `file` is read by `walk`'s first step, on a walking thread.
  Scan(int root, const std::string& index_path, IndexFile& file, bool trust_ctime)
      : root_(root), index_path_(index_path), file_(file), entries_(file.entries), trust_ctime_(trust_ctime) {}

  // Reads the index file, then every folder that holds tracked files, while `meanwhile` runs on
  // the calling thread; false when the fast scan must give up.
  bool walk(unsigned threads, const std::function<void()>& meanwhile) {
    pending_ = 1;  // the work tree's top, queued once the index file is read
    const auto start = [this] {
      const bool ok = prepare();
      std::lock_guard lock(mutex_);
      if (ok) {
        queue_.push_back("");
      } else {
        failed_ = true;
        pending_ = 0;
      }
      wake_.notify_all();
    };
    std::vector<std::jthread> pool;
    try {
      for (unsigned i = 1; i < threads; ++i) {
        pool.emplace_back([this, &start, first = i == 1] {
          if (first) start();
          work();
        });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are (this one at least) do the walk.
    }
    if (pool.empty()) start();
    meanwhile();
    work();
    pool.clear();
    return !failed_.load();
  }

  std::vector<Verdict>& verdicts() { return verdicts_; }
  std::vector<Stranger>& strangers() { return strangers_; }

  // The names of an untracked folder and of the folders below it, as (path, is a folder); false on
  // a name that must go to libgit2.
  static bool list_untracked(int root, const std::string& folder, std::vector<Stranger>& out) {
    Fd fd(::openat(root, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return false;
    fd.release();
    bool ok = true;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        ok = false;  // a repository of its own inside the work tree
        break;
      }
      const int type = type_of(::dirfd(dir), d);
      if (type == DT_DIR || type == DT_REG || type == DT_LNK) {
        out.push_back({folder + "/" + std::string(name), type == DT_DIR});
      } else if (type != DT_UNKNOWN) {  // DT_UNKNOWN: gone since it was listed
        ok = false;
        break;
      }
    }
    ::closedir(dir);
    return ok;
  }

 private:
  // The entry type from readdir, asking lstat when the file system does not give it; DT_UNKNOWN
  // when the name has gone.
  static int type_of(int dirfd, const dirent* d) {
    if (d->d_type != DT_UNKNOWN) return d->d_type;
    struct stat st;
    if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_FIFO;  // any other kind
  }

  // The index file's entries and the folders that hold them; false for an index the fast scan
  // does not answer for.
  bool prepare() {
    if (!read_index_file(index_path_, file_)) return false;
    for (const git_index_entry& e : entries_) {
      if (GIT_INDEX_ENTRY_STAGE(&e) != 0 || (e.flags & GIT_INDEX_ENTRY_VALID) != 0 || e.flags_extended != 0 ||
          (e.mode != kFileMode && e.mode != kExecMode && e.mode != kLinkMode)) {
        return false;
      }
    }
    stamp_ = file_.stamp;
    verdicts_.assign(entries_.size(), kUnseen);
    index_folders();
    return true;
  }

  void index_folders() {
    const auto folder = [this](std::string_view path) -> Folder& {
      auto [it, fresh] = folders_.try_emplace(path);
      Folder& found = it->second;
      while (fresh && !path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        auto [up, up_fresh] = folders_.try_emplace(parent);
        up->second.folders.push_back(slash == std::string_view::npos ? path : path.substr(slash + 1));
        fresh = up_fresh;
        path = parent;
      }
      return found;
    };
    folder("");
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string_view path = entries_[i].path;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) {
        folder("").files.emplace_back(path, i);
      } else {
        folder(path.substr(0, slash)).files.emplace_back(path.substr(slash + 1), i);
      }
    }
    for (auto& [path, f] : folders_) {
      std::sort(f.files.begin(), f.files.end());
      std::sort(f.folders.begin(), f.folders.end());
    }
  }

  void work() {
    for (;;) {
      std::string folder;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        folder = std::move(queue_.front());
        queue_.pop_front();
      }
      std::vector<std::string> below;
      std::vector<Stranger> strangers;
      if (!failed_.load(std::memory_order_relaxed) && !read_folder(folder, below, strangers)) failed_ = true;
      std::lock_guard lock(mutex_);
      for (std::string& b : below) queue_.push_back(std::move(b));
      for (Stranger& s : strangers) strangers_.push_back(std::move(s));
      pending_ += below.size();
      --pending_;
      if (!below.empty() || pending_ == 0) wake_.notify_all();
    }
  }

  // Reads one folder that holds tracked files: decides its tracked files, queues its tracked
  // folders and notes the names the index does not hold.
  bool read_folder(const std::string& path, std::vector<std::string>& below, std::vector<Stranger>& strangers) {
    const Folder& tracked = folders_.at(path);
    Fd fd(path.empty() ? ::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : ::openat(root_, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Gone, or no longer a folder: everything tracked below it is deleted.
    if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return false;
    fd.release();
    const int dfd = ::dirfd(dir);
    const auto full = [&](std::string_view name) {
      return path.empty() ? std::string(name) : path + "/" + std::string(name);
    };
    bool ok = true;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (path.empty()) continue;
        ok = false;  // a repository of its own inside the work tree
        break;
      }
      const auto file = std::lower_bound(tracked.files.begin(), tracked.files.end(), name,
                                         [](const auto& f, std::string_view n) { return f.first < n; });
      if (file != tracked.files.end() && file->first == name) {
        struct stat st;
        if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          ok = false;
          break;
        }
        if (S_ISDIR(st.st_mode)) {
          strangers.push_back({full(name), true});  // a file replaced by a folder
          continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
          ok = false;
          break;
        }
        verdicts_[file->second] = judge(entries_[file->second], st);
        continue;
      }
      const int type = type_of(dfd, d);
      if (type == DT_UNKNOWN) continue;
      if (type != DT_DIR && type != DT_REG && type != DT_LNK) {
        ok = false;
        break;
      }
      if (type == DT_DIR && std::binary_search(tracked.folders.begin(), tracked.folders.end(), name)) {
        below.push_back(full(name));
      } else {
        strangers.push_back({full(name), type == DT_DIR});
      }
    }
    ::closedir(dir);
    return ok;
  }

  // A tracked file against its index entry, as libgit2's status compares them.
  Verdict judge(const git_index_entry& e, const struct stat& st) const {
    const unsigned mode = S_ISLNK(st.st_mode) ? kLinkMode : (st.st_mode & S_IXUSR) != 0 ? kExecMode : kFileMode;
    if (e.mode != mode) return kModified;
    if (e.file_size != static_cast<std::uint32_t>(st.st_size)) return e.file_size == 0 ? kHash : kModified;
    if (!time_eq(e.mtime, st.st_mtim) || (trust_ctime_ && !time_eq(e.ctime, st.st_ctim)) ||
        e.ino != static_cast<std::uint32_t>(st.st_ino) || e.uid != st.st_uid || e.gid != st.st_gid ||
        not_older(st.st_mtim, stamp_)) {
      return kHash;
    }
    return kSame;
  }

  const int root_;
  const std::string index_path_;
  IndexFile& file_;
  const std::vector<git_index_entry>& entries_;
  const bool trust_ctime_;
  struct timespec stamp_{};
  std::unordered_map<std::string_view, Folder> folders_;
  std::vector<Verdict> verdicts_;  // one per entry, each written by the one thread that reads its folder

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;
  std::vector<Stranger> strangers_;
  std::atomic<bool> failed_ = false;
};

// Whether the tracked file at `path` still holds the entry's content (the entry's mode matched).
std::optional<bool> same_content(git_repository* repo, int root, const git_index_entry& e) {
  git_oid id;
  if (e.mode == kLinkMode) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(root, e.path, target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    if (git_odb_hash(&id, target.data(), static_cast<std::size_t>(n), GIT_OBJECT_BLOB) < 0) return std::nullopt;
  } else if (git_repository_hashfile(&id, repo, e.path, GIT_OBJECT_BLOB, e.path) < 0) {
    return std::nullopt;
  }
  return git_oid_equal(&id, &e.id) != 0;
}

std::optional<bool> is_ignored(git_repository* repo, const std::string& path) {
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, repo, path.c_str()) < 0) return std::nullopt;
  return ignored != 0;
}

}  // namespace

std::optional<std::vector<WorktreeChange>> scan_worktree(git_repository* repo,
                                                         const std::function<git_index*()>& meanwhile) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr || git_repository_is_bare(repo)) return std::nullopt;
  git_config* config_raw = nullptr;
  if (git_repository_config_snapshot(&config_raw, repo) < 0) return std::nullopt;
  const Config config(config_raw);
  if (config_flag(config.get(), "core.ignorecase", false) || !config_flag(config.get(), "core.filemode", true) ||
      !config_flag(config.get(), "core.symlinks", true) || config_flag(config.get(), "core.ignorestat", false)) {
    return std::nullopt;
  }
  const bool trust_ctime = config_flag(config.get(), "core.trustctime", true);

  // The entries straight from the index file, so that the walk need not wait for libgit2's reading
  // of it; what libgit2 read is checked to be the same file afterwards (its checksum). The file's
  // time is the instant it was written: a file changed in that same instant may look clean by its
  // stat data alone.
  Fd root(::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::nullopt;
  IndexFile file;
  Scan scan(root.get(), std::string(git_repository_path(repo)) + "index", file, trust_ctime);
  const std::vector<git_index_entry>& entries = file.entries;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  git_index* index = nullptr;
  if (!scan.walk(threads, [&] { index = meanwhile(); })) return std::nullopt;
  if (index == nullptr || git_index_entrycount(index) != entries.size()) return std::nullopt;
  const git_oid* checksum = git_index_checksum(index);
  if (checksum == nullptr || git_oid_equal(checksum, &file.checksum) == 0) return std::nullopt;
  if ((git_index_caps(index) & (GIT_INDEX_CAPABILITY_IGNORE_CASE | GIT_INDEX_CAPABILITY_NO_FILEMODE |
                                GIT_INDEX_CAPABILITY_NO_SYMLINKS)) != 0) {
    return std::nullopt;
  }

  std::vector<WorktreeChange> out;
  const std::vector<Verdict>& verdicts = scan.verdicts();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Verdict v = verdicts[i];
    if (v == kHash) {
      const auto same = same_content(repo, root.get(), entries[i]);
      if (!same) return std::nullopt;
      v = *same ? kSame : kModified;
    }
    if (v == kSame) continue;
    out.push_back({entries[i].path, v == kModified ? GIT_STATUS_WT_MODIFIED : GIT_STATUS_WT_DELETED});
  }

  // Untracked names, folder by folder, leaving out what is ignored (an ignored folder whole).
  std::vector<Stranger> strangers = std::move(scan.strangers());
  while (!strangers.empty()) {
    Stranger s = std::move(strangers.back());
    strangers.pop_back();
    const auto ignored = is_ignored(repo, s.path);
    if (!ignored) return std::nullopt;
    if (*ignored) continue;
    if (!s.folder) {
      out.push_back({std::move(s.path), GIT_STATUS_WT_NEW});
    } else if (!Scan::list_untracked(root.get(), s.path, strangers)) {
      return std::nullopt;
    }
  }
  std::sort(out.begin(), out.end(), [](const WorktreeChange& a, const WorktreeChange& b) { return a.path < b.path; });
  return out;
}

}  // namespace quarn::git
