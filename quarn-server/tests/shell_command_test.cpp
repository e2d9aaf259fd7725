/*
 * Checks how a command and its arguments become the program and argument list of a shell. The
 * shell's kind is derived from its path, and that kind decides the switch before the line and the
 * quoting of each argument. The expected lines are compared as text for several kinds, and POSIX
 * shells found on the machine are then run to see that the arguments arrive intact.
 */
#include "quarn-server/shell_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using quarn_server::ShellKind;

// Directory and extension are dropped before the name is compared, and the comparison respects
// case. "CMD.EXE" therefore does not match cmd and, like the unlisted yash, falls back to Posix.
TEST(ShellCommand, KindFromTheFileStem) {
  const std::pair<const char*, ShellKind> cases[] = {
      {"/bin/sh", ShellKind::Posix},         {"/usr/bin/bash", ShellKind::Posix},
      {"zsh", ShellKind::Posix},             {"/usr/bin/fish", ShellKind::Fish},
      {"/bin/csh", ShellKind::Csh},          {"/bin/tcsh", ShellKind::Tcsh},
      {"/opt/pwsh", ShellKind::PowerShell},  {"powershell.exe", ShellKind::PowerShell},
      {"/usr/bin/nu", ShellKind::Nushell},   {"cmd.exe", ShellKind::Cmd},
      {"CMD.EXE", ShellKind::Posix},         {"/usr/bin/rc", ShellKind::Rc},
      {"xonsh", ShellKind::Xonsh},           {"/usr/local/bin/yash", ShellKind::Posix},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(quarn_server::shell_kind_from_path(path), kind) << path;
}

TEST(ShellCommand, DefaultShellIsShellElseBinSh) {
  const char* saved = std::getenv("SHELL");
  // Copied because the pointer from getenv may no longer hold the old value after setenv.
  std::string keep = saved ? saved : "";
  ::setenv("SHELL", "/usr/bin/zsh", 1);
  EXPECT_EQ(quarn_server::default_shell_program(), "/usr/bin/zsh");
  ::setenv("SHELL", "", 1);
  // An empty SHELL counts as unset.
  EXPECT_EQ(quarn_server::default_shell_program(), "/bin/sh");
  ::unsetenv("SHELL");
  EXPECT_EQ(quarn_server::default_shell_program(), "/bin/sh");
  if (saved) ::setenv("SHELL", keep.c_str(), 1);
}

TEST(ShellCommand, WrapsTheLineInTheFamilysArguments) {
  auto posix = quarn_server::build_shell_command_line({"/bin/sh", {}, ShellKind::Posix}, "npm", {"run", "a b"});
  EXPECT_EQ(posix.program, "/bin/sh");
  EXPECT_EQ(posix.args, (std::vector<std::string>{"-c", "npm 'run' 'a b'"}));
  auto pwsh = quarn_server::build_shell_command_line({"pwsh", {}, ShellKind::PowerShell}, "npm", {"it's"});
  EXPECT_EQ(pwsh.args, (std::vector<std::string>{"-C", "npm 'it''s'"}));
  // Double quotes do not stop cmd from expanding %X%, so each percent sign also gets a caret.
  auto cmd = quarn_server::build_shell_command_line({"cmd.exe", {}, ShellKind::Cmd}, "npm", {"%X%"});
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"/C", "npm \"^%X^%\""}));
  // A raw string with one hash would end at the '# inside the argument, so two hashes are used.
  auto nu = quarn_server::build_shell_command_line({"nu", {}, ShellKind::Nushell}, "echo", {"a'#b"});
  EXPECT_EQ(nu.args, (std::vector<std::string>{"-c", "echo r##'a'#b'##"}));
  // The command itself keeps its shell syntax.
  auto piped = quarn_server::build_shell_command_line({"/bin/sh", {}, ShellKind::Posix}, "ls | wc -l", {});
  EXPECT_EQ(piped.args, (std::vector<std::string>{"-c", "ls | wc -l"}));
  // With no command the argument "x" is dropped too, and the shell gets only its own arguments.
  auto none = quarn_server::build_shell_command_line({"/bin/sh", {"-l"}, ShellKind::Posix}, "", {"x"});
  EXPECT_EQ(none.args, (std::vector<std::string>{"-l"}));
}

// Runs program with args and returns what it printed on standard output.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, read would never report the end
  // of the output.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Every argument must reach the program as one literal word, whatever it holds.
TEST(ShellCommand, ArgumentsReachTheProgramUnchangedThroughRealShells) {
  const std::vector<std::string> arguments = {
      "plain", "a b", "", "$HOME", "${PATH}", "'", "it's", "\"", "`id`", "$(id)", "; echo injected",
      "&& echo injected", "|", "\\", "\\'", "*", "~", "!x", "é ∑", "line\nbreak", "#c", "a\tb"};
  std::string expected;
  // printf repeats its format for each argument, which gives one bracketed entry per argument, and
  // "<>" for the empty one.
  for (const auto& a : arguments) expected += "<" + a + ">\n";
  for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
    // Shells that are not installed are skipped.
    if (::access(shell, X_OK) != 0) continue;
    SCOPED_TRACE(shell);
    auto cmd = quarn_server::build_shell_command_line({shell, {}, quarn_server::shell_kind_from_path(shell)},
                                                      "printf '<%s>\\n'", arguments);
    EXPECT_EQ(run(cmd.program, cmd.args), expected);
  }
}

}  // namespace
