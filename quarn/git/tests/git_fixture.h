// Fixture repositories made by the git program with fixed dates and identities, and the git
// commands the results are checked against.
//
// Every test binary that includes this header runs with HOME, XDG_CONFIG_HOME and the git
// identity variables pointing at a private folder (set before main, so before libgit2 reads its
// search paths): the developer's own ~/.gitconfig never leaks into a result.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::git::testing {

inline std::filesystem::path make_temp_dir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The private home of the test process, removed at exit. The path is never destroyed: the exit
// handler is registered while it is being made, so it runs after a static of ours would be gone.
inline const std::filesystem::path& test_home() {
  static const std::filesystem::path& home = *new std::filesystem::path([] {
    auto dir = make_temp_dir("quarn-git-home-");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::unsetenv("GIT_INDEX_FILE");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(test_home(), ec);
    });
    return dir;
  }());
  return home;
}
inline const bool kHomeReady = (test_home(), true);

class TempDir {
 public:
  TempDir() : root_(make_temp_dir("quarn-git-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& relative = {}) const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }

 private:
  std::filesystem::path root_;
};

struct ShellResult {
  int code = -1;
  std::string out;
};

// Runs `script` with /bin/sh in `cwd`. The script sees the helpers:
//   commit MESSAGE...   a commit of what is staged (or an empty one), dated one minute after the
//                       last (the clock starts at 2023-11-14T22:13:20Z);
//   tick                moves the clock on without a commit.
inline ShellResult sh(const std::string& cwd, const std::string& script) {
  static const char* kPrelude = R"SH(
set -e
export GIT_AUTHOR_NAME="Ada Lovelace" GIT_AUTHOR_EMAIL="ada@example.com"
export GIT_COMMITTER_NAME="Ada Lovelace" GIT_COMMITTER_EMAIL="ada@example.com"
export GIT_CONFIG_NOSYSTEM=1 GIT_EDITOR=true GIT_MERGE_AUTOEDIT=no
CLOCK_FILE="${CLOCK_FILE:-.quarn-test-clock}"
tick() { n=$(cat "$CLOCK_FILE" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$CLOCK_FILE";
  export GIT_AUTHOR_DATE="@$((1700000000 + n * 60)) +0000" GIT_COMMITTER_DATE="@$((1700000000 + n * 60)) +0000"; }
commit() { tick; git commit -q --allow-empty -m "$*"; }
)SH";
  const std::string clock = (test_home() / "clock").string();
  const std::string full = std::string("export CLOCK_FILE='") + clock + "'\n" + kPrelude + script;
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ShellResult r;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The output of a script that must succeed.
inline std::string sh_ok(const std::string& cwd, const std::string& script) {
  ShellResult r = sh(cwd, script);
  EXPECT_EQ(r.code, 0) << "script failed in " << cwd << ":\n" << script;
  return r.out;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char c : text) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A repository with a user identity, in `dir`.
inline void init_repo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  sh_ok(dir, "git init -q -b main . && git config user.name 'Ada Lovelace' && git config user.email ada@example.com");
}

}  // namespace quarn::git::testing
