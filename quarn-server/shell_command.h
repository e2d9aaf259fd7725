// The shell line that runs an agent's terminal command.
//
// A child agent names a program and its arguments; the sidecar runs them through the user's shell
// so that the command itself may use the shell's syntax (pipes, `&&`, variables) exactly as the
// agent wrote it. The arguments are different: each one is quoted for the shell's family, so that
// an argument always reaches the program as one word, byte for byte, and is never re-read as shell
// syntax. These functions are pure text work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn_server {

// The shell family, told by the file stem of the shell program.
enum class ShellKind { Posix, Csh, Tcsh, Fish, PowerShell, Nushell, Cmd, Rc, Xonsh };

struct ShellCommand {
  std::string program;            // the shell program
  std::vector<std::string> args;  // arguments for the shell, in order
  ShellKind kind = ShellKind::Posix;
};

// $SHELL when it is set and not empty, else "/bin/sh".
std::string default_shell_program();
// By the file stem ("bash" for "/usr/bin/bash"); compared exactly. An unknown stem counts as Posix.
ShellKind shell_kind_from_path(std::string_view path);
// The arguments with which a shell of that family runs one command line ("-c" line, ...).
std::vector<std::string> shell_command_args(ShellKind kind, std::string line);
// One argument written so that the shell passes it on as one literal word.
std::string quote_shell_argument(ShellKind kind, std::string_view argument);
// command, then each argument quoted, joined by blanks, wrapped in the family's arguments and
// appended to builder.args. An empty command leaves the builder unchanged.
ShellCommand build_shell_command_line(ShellCommand builder, std::string_view command,
                                      const std::vector<std::string>& arguments);

}  // namespace quarn_server
