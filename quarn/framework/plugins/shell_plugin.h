// The shell plugin: programs named by the command scopes of the capabilities.
//
//   execute {program, args?, options?{cwd, env}} -> {code, signal, stdout, stderr}
//       runs the scope entry named `program` to completion
//   spawn {program, args?, options?} -> pid; the output arrives at the calling window as the
//       event "shell-child" {pid, event: "Stdout"|"Stderr"|"Terminated"|"Error", payload}
//   open {path}  (mail, telephone and web addresses only), kill {pid}, stdin_write {pid, buffer}
//
// A scope entry {name, cmd, args} names a program: `name` is what the page passes, `cmd` what
// runs; `args: true` lets any arguments through, false none. Programs are started directly with
// an argument vector, never through a command interpreter.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/framework/plugin.h"

typedef struct _GSubprocess GSubprocess;

namespace framework {

class ShellPlugin final : public Plugin {
 public:
  ~ShellPlugin() override;
  std::string_view name() const override { return "shell"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;

 private:
  std::mutex mutex_;
  std::map<std::int64_t, GSubprocess*> children_;
};

// Runs a program to its end in `cwd` and answers the execute reply {code, signal, stdout, stderr};
// each output is the stream whole, NUL bytes included.
std::expected<nlohmann::json, std::string> execute_to_completion(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::optional<std::string>& cwd);

// The program a scope entry gives for `name` with these arguments, or the refusal text.
std::expected<std::string, std::string> resolve_scoped_program(const std::vector<const Scope*>& scopes,
                                                               std::string_view name, bool has_args);

}  // namespace framework
