#include "quarn-server/shell_command.h"

#include <cstdlib>
#include <filesystem>

namespace quarn_server {
namespace {

// Inside single quotes these shells take every byte literally except the quote itself, which is
// written as: close, escaped quote, reopen.
std::string quote_posix(std::string_view a) {
  std::string out = "'";
  for (char c : a) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// Single quotes in which a quote is doubled (rc, PowerShell).
std::string quote_doubling(std::string_view a) {
  std::string out = "'";
  for (char c : a) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// fish: inside single quotes only \' and \\ are escapes.
std::string quote_backslash(std::string_view a) {
  std::string out = "'";
  for (char c : a) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// csh and tcsh: single quotes, but '!' (history) and a line break still need a backslash.
std::string quote_csh(std::string_view a) {
  std::string out = "'";
  for (char c : a) {
    if (c == '\'') out += "'\\''";
    else if (c == '!') out += "\\!";
    else if (c == '\n') out += "\\\n";
    else out += c;
  }
  out += '\'';
  return out;
}

// Nushell raw string r#'...'#, with enough '#' that the text cannot close it early.
std::string quote_nushell(std::string_view a) {
  std::string hashes = "#";
  while (a.find("'" + hashes) != std::string_view::npos) hashes += '#';
  return "r" + hashes + "'" + std::string(a) + "'" + hashes;
}

// xonsh reads Python string literals.
std::string quote_python(std::string_view a) {
  std::string out = "'";
  for (char c : a) {
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

// cmd has no quoting that stops every expansion; double quotes with ^ before the characters it
// still interprets inside them is the closest.
std::string quote_cmd(std::string_view a) {
  std::string out = "\"";
  for (char c : a) {
    if (c == '"') out += "\"\"";
    else if (c == '%' || c == '!' || c == '^') { out += '^'; out += c; }
    else out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string default_shell_program() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/sh";
}

ShellKind shell_kind_from_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string stem = p.stem().string();
  if (stem.empty()) stem = std::string(path);
  if (stem == "sh" || stem == "bash" || stem == "zsh" || stem == "dash" || stem == "ksh") return ShellKind::Posix;
  if (stem == "csh") return ShellKind::Csh;
  if (stem == "tcsh") return ShellKind::Tcsh;
  if (stem == "fish") return ShellKind::Fish;
  if (stem == "pwsh" || stem == "powershell") return ShellKind::PowerShell;
  if (stem == "nu") return ShellKind::Nushell;
  if (stem == "cmd") return ShellKind::Cmd;
  if (stem == "rc") return ShellKind::Rc;
  if (stem == "xonsh") return ShellKind::Xonsh;
  return ShellKind::Posix;
}

std::vector<std::string> shell_command_args(ShellKind kind, std::string line) {
  switch (kind) {
    case ShellKind::PowerShell: return {"-C", std::move(line)};
    case ShellKind::Cmd: return {"/C", std::move(line)};
    default: return {"-c", std::move(line)};
  }
}

std::string quote_shell_argument(ShellKind kind, std::string_view argument) {
  switch (kind) {
    case ShellKind::Posix: return quote_posix(argument);
    case ShellKind::Csh:
    case ShellKind::Tcsh: return quote_csh(argument);
    case ShellKind::Fish: return quote_backslash(argument);
    case ShellKind::PowerShell:
    case ShellKind::Rc: return quote_doubling(argument);
    case ShellKind::Nushell: return quote_nushell(argument);
    case ShellKind::Cmd: return quote_cmd(argument);
    case ShellKind::Xonsh: return quote_python(argument);
  }
  return quote_posix(argument);
}

ShellCommand build_shell_command_line(ShellCommand builder, std::string_view command,
                                      const std::vector<std::string>& arguments) {
  if (command.empty()) return builder;
  std::string line(command);
  for (const auto& a : arguments) {
    line += ' ';
    line += quote_shell_argument(builder.kind, a);
  }
  for (auto& a : shell_command_args(builder.kind, std::move(line))) builder.args.push_back(std::move(a));
  return builder;
}

}  // namespace quarn_server
