/*
 * Keeps a commit graph per repository in a private folder and lends it to libgit2 for later
 * history walks. attach_commit_graph comes before the walk and returns the commit count stored
 * beside the graph; refresh_commit_graph comes after it and compares that count with the walk just
 * made. The graph lies in info/commit-graph below the repository's folder and the count in
 * covered. Failures end in 0 or a plain return, so callers have no error to handle.
 */
#include "quarn/git/git_graph_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <git2/sys/commit_graph.h>
#include <sodium.h>

#include "quarn/git/git_frame.h"

namespace quarn::git {
namespace {

// Below this many commits a walk is quick without a graph.
constexpr std::uint64_t kLongHistory = 2000;
// A graph is written anew once it misses this many of the walk's commits, or a tenth of them.
constexpr std::uint64_t kMissedEnough = 1000;

std::mutex g_folder_mutex;
std::filesystem::path g_folder;

// Returns a copy, so the lock isn't held during file work and a later change of folder doesn't
// affect a call under way.
std::filesystem::path graph_root() {
  std::lock_guard lock(g_folder_mutex);
  return g_folder;
}

// The repository's own folder below the root: the SHA-256 of its git folder's path.
std::filesystem::path folder_of(const std::filesystem::path& root, git_repository* repo) {
  const char* git_dir = git_repository_path(repo);
  if (root.empty() || git_dir == nullptr) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(git_dir), std::char_traits<char>::length(git_dir));
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return root / hex;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `bytes` as `path`, owner-only, through a file of its own renamed into place.
bool write_in_place(const std::filesystem::path& path, const char* bytes, std::size_t size) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep concurrent writers' names apart, as in .covered.4711.0, and the
  // same folder keeps the rename within one file system.
  const auto temp = path.parent_path() / fmt::format(".{}.{}.{}", path.filename().string(), ::getpid(), counter++);
  {
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) return false;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // retried.
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(out.fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlink(temp.c_str());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Reads the decimal count; a missing, empty or non-numeric file gives 0, which attach_commit_graph
// takes as no graph.
std::uint64_t read_covered(const std::filesystem::path& folder) {
  Fd in{::open((folder / "covered").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return 0;
  char text[32];
  const ssize_t n = ::read(in.fd, text, sizeof text);
  std::uint64_t value = 0;
  if (n <= 0 || std::from_chars(text, text + n, value).ec != std::errc()) return 0;
  return value;
}

}  // namespace

void set_commit_graph_folder(std::filesystem::path folder) {
  std::lock_guard lock(g_folder_mutex);
  g_folder = std::move(folder);
}

std::uint64_t attach_commit_graph(git_repository* repo) {
  if (git_repository_is_shallow(repo) == 1) return 0;
  const auto folder = folder_of(graph_root(), repo);
  if (folder.empty()) return 0;
  const std::uint64_t covered = read_covered(folder);
  if (covered == 0) return 0;
  git_commit_graph* graph = nullptr;
  if (git_commit_graph_open(&graph, folder.c_str()) < 0) return 0;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) < 0) {
    git_commit_graph_free(graph);
    return 0;
  }
  const int set = git_odb_set_commit_graph(odb, graph);  // the database owns the graph from here
  // Gives back just the reference taken above; the repository keeps its database and with it the
  // graph.
  git_odb_free(odb);
  if (set < 0) {
    git_commit_graph_free(graph);
    return 0;
  }
  return covered;
}

void refresh_commit_graph(git_repository* repo, std::uint64_t covered, std::uint64_t walked,
                          const std::function<void(git_revwalk*)>& push) {
  if (walked < kLongHistory || walked <= covered) return;
  // With 5000 covered, a walk of 5400 misses 400, under both 1000 and 540, and keeps the old
  // graph; a walk of 5600 misses 600, reaches the tenth of 560 and rewrites it. The check above
  // keeps the subtraction from wrapping.
  const std::uint64_t missed = walked - covered;
  if (missed < kMissedEnough && missed < walked / 10) return;
  if (git_repository_is_shallow(repo) == 1) return;
  const auto folder = folder_of(graph_root(), repo);
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder / "info", ec);
  if (ec) return;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(folder / "info", std::filesystem::perms::owner_all, ec);

  git_commit_graph_writer* writer_raw = nullptr;
  if (git_commit_graph_writer_new(&writer_raw, (folder / "info").c_str()) < 0) return;
  GitPtr<git_commit_graph_writer, git_commit_graph_writer_free> writer(writer_raw);
  // The walk that gave the count is over, so a fresh one is started from the points that push
  // supplies.
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo) < 0) return;
  Revwalk walk(walk_raw);
  push(walk.get());
  if (git_commit_graph_writer_add_revwalk(writer.get(), walk.get()) < 0) return;
  git_commit_graph_writer_options options;
  if (git_commit_graph_writer_options_init(&options, GIT_COMMIT_GRAPH_WRITER_OPTIONS_VERSION) < 0) return;
  git_buf bytes{};
  if (git_commit_graph_writer_dump(&bytes, writer.get(), &options) < 0) return;
  const bool written = write_in_place(folder / "info" / "commit-graph", bytes.ptr, bytes.size);
  git_buf_dispose(&bytes);
  // The count follows the graph: if the graph can't be written, the old count stays with the old
  // graph.
  if (!written) return;
  const std::string count = std::to_string(walked);
  (void)write_in_place(folder / "covered", count.data(), count.size());
}

}  // namespace quarn::git
