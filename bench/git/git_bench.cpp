// History pages with graph lanes and the repository status, beside the git program giving the
// same answers in the same run:
//
//   git_bench [commits N] [files N] [changed N] [rounds N] [page N] [limit N]
//
// The repository is generated with `git fast-import` in a temporary folder: a first commit of
// `files` files in folders of 100, then commits that each change one file, with a side branch of
// five commits merged back every 50 commits, until there are `commits` commits. The work tree is
// checked out and `changed` files are then edited.
//
// Timed, each the median of `rounds` runs:
//   - the first page on the repository's first walk, and the writing of its commit-graph file
//     after it (git_graph_cache.h), beside `git log --graph --topo-order` with a commit-graph of its own;
//   - the first page (`limit` commits from HEAD, graph laid out) on a cold cursor, beside
//     `git log --graph --topo-order -n <limit>` and `--date-order` (our walk's order);
//   - page `page` reached by paging (the cursor warm from the pages before), the first page again
//     on the warm cursor, and page `page` on a cold cursor (a jump), beside
//     `git log --graph --topo-order --skip=<page*limit> -n <limit>`;
//   - the status, beside `git status --porcelain=v2` (and with -uall --branch, our exact answer).
// Goal: no slower than git for the same answer, and page N costs what page 1 costs. One JSON
// line ends the output.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarn/git/git_graph_cache.h"
#include "quarn/git/git_history.h"
#include "quarn/git/git_status.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarn::git;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_of(int rounds, const std::function<void()>& f) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) v.push_back(timed(f));
  return median(v);
}

int run_shell(const std::string& cwd, const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(const std::string& cwd, const std::string& script) {
  if (run_shell(cwd, script) != 0) {
    fmt::print(stderr, "failed: {}\n", script);
    std::exit(1);
  }
}

void data(std::FILE* out, const std::string& bytes) {
  std::fprintf(out, "data %zu\n", bytes.size());
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fputc('\n', out);
}

std::string file_name(long i) { return fmt::format("d{:03}/file{:05}.txt", i / 100, i); }

// Writes the history into `repo` with git fast-import; the number of commits made.
long generate(const std::string& repo, long commits, long files) {
  must(repo, "git init -q -b main . && git config user.name Bench && git config user.email bench@example.com");
  std::FILE* out = ::popen(fmt::format("cd '{}' && git fast-import --quiet", repo).c_str(), "w");
  if (out == nullptr) std::exit(1);
  long mark = 0;
  long time = 1600000000;
  long made = 0;
  const auto commit = [&](const char* ref, long from, long merge, const std::vector<long>& touched, bool first) {
    ++mark;
    ++made;
    time += 60;
    std::fprintf(out, "commit %s\nmark :%ld\n", ref, mark);
    std::fprintf(out, "author Bench <bench@example.com> %ld +0000\ncommitter Bench <bench@example.com> %ld +0000\n", time, time);
    data(out, fmt::format("Commit {}\n\nChanges {} file(s).\n", made, touched.size()));
    if (from > 0) std::fprintf(out, "from :%ld\n", from);
    if (merge > 0) std::fprintf(out, "merge :%ld\n", merge);
    for (const long f : touched) {
      std::fprintf(out, "M 100644 inline %s\n", file_name(f).c_str());
      data(out, first ? fmt::format("file {}\n", f) : fmt::format("file {}\nchanged in {}\n", f, made));
    }
    return mark;
  };
  std::vector<long> all(static_cast<std::size_t>(files));
  for (long i = 0; i < files; ++i) all[static_cast<std::size_t>(i)] = i;
  long main_tip = commit("refs/heads/main", 0, 0, all, true);
  long n = 1;
  while (n < commits) {
    if (n % 50 == 0 && n + 11 <= commits) {
      const long fork = main_tip;
      long side = fork;
      for (int k = 0; k < 5; ++k) side = commit("refs/heads/side", side, 0, {(n * 7 + k) % files}, false);
      for (int k = 0; k < 5; ++k) main_tip = commit("refs/heads/main", main_tip, 0, {(n * 13 + k) % files}, false);
      main_tip = commit("refs/heads/main", main_tip, side, {}, false);
      n += 11;
    } else {
      main_tip = commit("refs/heads/main", main_tip, 0, {(n * 31) % files}, false);
      ++n;
    }
  }
  ::pclose(out);
  return made;
}

long arg(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return std::atol(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long commits = arg(argc, argv, "commits", 50000);
  const long files = arg(argc, argv, "files", 20000);
  const long changed = arg(argc, argv, "changed", 1000);
  const int rounds = static_cast<int>(arg(argc, argv, "rounds", 3));
  const long page_no = arg(argc, argv, "page", 100);
  const long limit = arg(argc, argv, "limit", 100);

  std::string pattern = (fs::temp_directory_path() / "quarn-git-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string repo = pattern;
  const auto gen_start = Clock::now();
  const long made = generate(repo, commits, files);
  must(repo, "git reset -q --hard main");
  must(repo, fmt::format("i=0; for f in $(git ls-files | head -n {}); do echo edit >> \"$f\"; done", changed));
  fmt::print("repository: {} commits, {} files, {} changed ({:.1f} s to generate)\n", made, files, changed,
             std::chrono::duration<double>(Clock::now() - gen_start).count());

  GetCommitsOptions first;
  first.limit = static_cast<std::uint64_t>(limit);
  GetCommitsOptions nth = first;
  nth.skip = static_cast<std::uint64_t>(page_no * limit);
  const auto page = [&](const GetCommitsOptions& o) {
    auto p = load_commit_page(repo, o);
    if (!p || p->rows.size() != static_cast<std::size_t>(limit)) {
      fmt::print(stderr, "page failed\n");
      std::exit(1);
    }
  };
  const auto git = [&](const std::string& args) { must(repo, "git " + args + " >/dev/null"); };

  // After the first walk of a repository its commit-graph file is written; the later cold walks read it.
  const fs::path graphs = fs::path(repo + "-graphs");
  set_commit_graph_folder(graphs);
  forget_history_cursors();
  const auto sight_start = Clock::now();
  page(first);
  const double ours_first_sight = std::chrono::duration<double, std::milli>(Clock::now() - sight_start).count();
  const auto keep_start = Clock::now();
  keep_commit_graph(repo, first);  // after the answer, as the command does
  const double ours_keep = std::chrono::duration<double, std::milli>(Clock::now() - keep_start).count();
  const double ours_first_cold = median_of(rounds, [&] {
    forget_history_cursors();
    page(first);
  });
  const double git_topo_first =
      median_of(rounds, [&] { git(fmt::format("log --graph --topo-order -n {} --format=%H", limit)); });
  const double git_date_first =
      median_of(rounds, [&] { git(fmt::format("log --graph --date-order -n {} --format=%H", limit)); });

  // Paging: pages 0 .. page_no - 1 first, then page page_no on the warm cursor.
  forget_history_cursors();
  for (long p = 0; p < page_no; ++p) {
    GetCommitsOptions o = first;
    o.skip = static_cast<std::uint64_t>(p * limit);
    page(o);
  }
  const double ours_nth_warm = median_of(rounds, [&] { page(nth); });
  const double ours_first_warm = median_of(rounds, [&] { page(first); });
  const double ours_nth_cold = median_of(rounds, [&] {
    forget_history_cursors();
    page(nth);
  });
  const double git_topo_nth = median_of(rounds, [&] {
    git(fmt::format("log --graph --topo-order --skip={} -n {} --format=%H", page_no * limit, limit));
  });

  // The git program with a commit-graph file of its own, as its maintenance writes one.
  must(repo, "git commit-graph write --reachable");
  const double git_topo_first_graph =
      median_of(rounds, [&] { git(fmt::format("log --graph --topo-order -n {} --format=%H", limit)); });

  const double ours_status = median_of(rounds, [&] {
    auto s = read_repo_status(repo);
    if (!s || s->files.size() < static_cast<std::size_t>(changed)) std::exit(1);
  });
  const double git_status = median_of(rounds, [&] { git("status --porcelain=v2"); });
  const double git_status_same = median_of(rounds, [&] { git("status --porcelain=v2 -uall --branch"); });

  fmt::print("first page, cold cursor: ours {:.1f} ms   git log --graph --topo-order -n {}: {:.1f} ms   "
             "--date-order: {:.1f} ms\n",
             ours_first_cold, limit, git_topo_first, git_date_first);
  fmt::print("first page, first walk of the repository: ours {:.1f} ms (then {:.1f} ms writing its commit-graph "
             "file after the answer)   git log --graph --topo-order with its own commit-graph file: {:.1f} ms\n",
             ours_first_sight, ours_keep, git_topo_first_graph);
  fmt::print("page {} by paging: ours {:.2f} ms   first page on the warm cursor: {:.2f} ms\n", page_no, ours_nth_warm,
             ours_first_warm);
  fmt::print("page {} as a jump (cold cursor): ours {:.1f} ms   git log --graph --topo-order --skip={} -n {}: {:.1f} ms\n",
             page_no, ours_nth_cold, page_no * limit, limit, git_topo_nth);
  fmt::print("status, {} changed files: ours {:.1f} ms   git status --porcelain=v2: {:.1f} ms ({:.2f}x)   "
             "(-uall --branch: {:.1f} ms, {:.2f}x)\n",
             changed, ours_status, git_status, ours_status / git_status, git_status_same, ours_status / git_status_same);
  nlohmann::json out{{"commits", made},
                     {"files", files},
                     {"changed", changed},
                     {"first_page_cold_ms", ours_first_cold},
                     {"first_page_first_walk_ms", ours_first_sight},
                     {"commit_graph_write_ms", ours_keep},
                     {"git_log_graph_topo_first_with_commit_graph_ms", git_topo_first_graph},
                     {"git_log_graph_topo_first_ms", git_topo_first},
                     {"git_log_graph_date_first_ms", git_date_first},
                     {"page_n_paging_ms", ours_nth_warm},
                     {"first_page_warm_ms", ours_first_warm},
                     {"page_n_jump_ms", ours_nth_cold},
                     {"git_log_graph_topo_page_n_ms", git_topo_nth},
                     {"status_ms", ours_status},
                     {"git_status_ms", git_status},
                     {"status_ratio", ours_status / git_status},
                     {"git_status_uall_branch_ms", git_status_same}};
  fmt::print("{}\n", out.dump());
  std::error_code ec;
  fs::remove_all(repo, ec);
  fs::remove_all(graphs, ec);
  return 0;
}
