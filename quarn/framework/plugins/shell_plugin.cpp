/*
 * Starts programs for a page and passes its links to xdg-open. execute and spawn both build a
 * Command through read_command, where the call's command scopes choose the program before anything
 * starts. execute waits on a blocking worker and replies with the whole output, while spawn
 * replies with the pid at once and leaves GLib callbacks to send lines and the exit to the calling
 * window. Spawned children stay in children_, guarded by mutex_, until the wait callback removes
 * them; kill and stdin_write find them there by pid.
 */
#include "quarn/framework/plugins/shell_plugin.h"

#include <gio/gio.h>

#include <fmt/core.h>

#include <array>
#include <regex>

#include "quarn/framework/app.h"
#include "quarn/framework/plugins/basic_plugins.h"

namespace framework {

using nlohmann::json;

namespace {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
};

// Turns the call body into a Command, or gives the refusal text. Values of the wrong type in args,
// cwd and env are skipped rather than refused: args [1, "a"] runs with just "a".
std::expected<Command, std::string> read_command(const Invocation& call) {
  auto program = arg_string(call.body, "program");
  if (!program) return std::unexpected(program.error().message);
  Command c;
  if (call.body.contains("args") && call.body["args"].is_array())
    for (const auto& a : call.body["args"])
      if (a.is_string()) c.args.push_back(a.get<std::string>());
  // Needs the filtered args from above, because a scope entry may forbid arguments. From here on
  // the scope's command replaces the name the page passed.
  auto resolved = resolve_scoped_program(call.access.command_scopes, *program, !c.args.empty());
  if (!resolved) return std::unexpected(resolved.error());
  c.program = std::move(*resolved);
  if (call.body.contains("options") && call.body["options"].is_object()) {
    const auto& o = call.body["options"];
    if (o.contains("cwd") && o["cwd"].is_string()) c.cwd = o["cwd"].get<std::string>();
    if (o.contains("env") && o["env"].is_object())
      for (const auto& [k, v] : o["env"].items())
        if (v.is_string()) c.env[k] = v.get<std::string>();
  }
  return c;
}

// Spawns the child and hands its reference to the caller, who must unref it. On failure it returns
// null and fills `error`.
GSubprocess* start(const Command& c, GSubprocessFlags flags, std::string& error) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  if (c.cwd) g_subprocess_launcher_set_cwd(launcher, c.cwd->c_str());
  // Adds to the environment the child inherits; TRUE lets a given value replace an inherited one.
  for (const auto& [k, v] : c.env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  // These pointers borrow the strings of `c`, which must stay unchanged until the spawn call
  // returns. The closing null marks the end of the vector for GLib.
  std::vector<const char*> argv{c.program.c_str()};
  for (const auto& a : c.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawnv(launcher, argv.data(), &err);
  g_object_unref(launcher);
  if (p == nullptr) {
    error = err ? err->message : "cannot start the program";
    g_clear_error(&err);
  }
  return p;
}

// Valid only once the process has been waited for. An exit with status 3 gives {"code": 3,
// "signal": null}; a child ended by SIGKILL gives {"code": null, "signal": 9}.
json exit_json(GSubprocess* p) {
  json code = nullptr, signal = nullptr;
  if (g_subprocess_get_if_exited(p)) code = g_subprocess_get_exit_status(p);
  if (g_subprocess_get_if_signaled(p)) signal = g_subprocess_get_term_sig(p);
  return json{{"code", code}, {"signal", signal}};
}

// The bytes of a finished stream as text, embedded NUL bytes included; a byte sequence that is
// not UTF-8 is replaced when the reply is written.
std::string bytes_text(GBytes* bytes) {
  // Takes over the caller's reference and releases it below; null gives an empty text.
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may return a null pointer for zero bytes, and std::string must not be built from null, so
  // "" stands in with size 0.
  std::string text(data == nullptr ? "" : data, size);
  g_bytes_unref(bytes);
  return text;
}

// Blocks until the program ends, so it must stay off the main thread. Both pipes are drained
// together; reading one to its end first could hang on a child that has filled the other.
std::expected<json, std::string> run_to_completion(const Command& cmd) {
  std::string error;
  GSubprocess* p = start(cmd, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
                         error);
  if (p == nullptr) return std::unexpected(error);
  GBytes* out = nullptr;
  GBytes* err_bytes = nullptr;
  GError* err = nullptr;
  // Both streams whole: a program's output may hold NUL bytes (as `git status -z` does).
  g_subprocess_communicate(p, nullptr, nullptr, &out, &err_bytes, &err);
  g_clear_error(&err);
  json result = exit_json(p);
  result["stdout"] = bytes_text(out);
  result["stderr"] = bytes_text(err_bytes);
  g_object_unref(p);
  return result;
}

// State of one output pipe of a spawned child. It belongs to the chain of reads: exactly one read
// is pending at a time, and on_line frees the Reader when the chain ends.
struct Reader {
  AppHandle app;
  std::string label;
  std::int64_t pid;
  std::string kind;  // "Stdout" / "Stderr"
  GDataInputStream* stream;
};

// Declared early because on_line and read_next_line call each other in turn, by way of the main
// loop rather than by deepening the stack.
void read_next_line(Reader* r);

void on_line(GObject* src, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Reader*>(data);
  gsize len = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
  // Null means the end of the stream or a failed read. No further read is started, so this is the
  // last use of the Reader.
  if (line == nullptr) {
    g_object_unref(r->stream);
    delete r;
    return;
  }
  (void)r->app->emit_to(r->label, "shell-child",
                        json{{"pid", r->pid}, {"event", r->kind}, {"payload", std::string(line, len)}});
  g_free(line);
  // Asking for the next line only after sending this one keeps the lines of one stream in order.
  read_next_line(r);
}

void read_next_line(Reader* r) {
  g_data_input_stream_read_line_async(r->stream, G_PRIORITY_DEFAULT, nullptr, on_line, r);
}

}  // namespace

// Consults no scope: the program runs as given, so the caller decides what is permitted. It blocks
// like run_to_completion and adds nothing to the environment.
std::expected<nlohmann::json, std::string> execute_to_completion(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::optional<std::string>& cwd) {
  Command c;
  c.program = program;
  c.args = args;
  c.cwd = cwd;
  return run_to_completion(c);
}

// The first allow entry with a matching name decides, even if a later one of the same name is more
// generous. With {"name": "git", "cmd": "/usr/bin/git", "args": true}, "git" gives "/usr/bin/git"
// with or without arguments.
std::expected<std::string, std::string> resolve_scoped_program(const std::vector<const Scope*>& scopes,
                                                               std::string_view name, bool has_args) {
  for (const Scope* s : scopes) {
    if (s == nullptr) continue;
    for (const auto& e : s->allow) {
      if (!e.is_object() || e.value("name", std::string{}) != name) continue;
      // A missing `args` counts as false, and just the boolean true lets arguments through; a list
      // or a string there refuses them too.
      const json args = e.contains("args") ? e["args"] : json(false);
      if (has_args && !(args.is_boolean() && args.get<bool>()))
        return std::unexpected(fmt::format("program arguments are not allowed for {}", name));
      // An entry without `cmd` runs its own name.
      return e.value("cmd", std::string(name));
    }
  }
  return std::unexpected(fmt::format("program not allowed on the configured shell scope: {}", name));
}

ShellPlugin::~ShellPlugin() {
  // Gives back the references of children still registered; this sends them no signal.
  for (auto& [_, p] : children_) g_object_unref(p);
}

std::span<const std::string_view> ShellPlugin::operations() const {
  static constexpr std::array<std::string_view, 5> ops{"execute", "kill", "open", "spawn", "stdin_write"};
  return ops;
}

void ShellPlugin::handle(std::string_view op, Invocation call) {
  if (op == "open") {
    auto path = arg_string(call.body, "path");
    if (!path) return call.reject(path.error().message);
    static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (!std::regex_match(*path, allowed)) return call.reject("Not allowed to open url " + *path);
    if (!spawn_detached({"xdg-open", *path})) return call.reject("cannot start xdg-open");
    return call.resolve(nullptr);
  }
  if (op == "execute") {
    auto cmd = read_command(call);
    if (!cmd) return call.reject(cmd.error());
    // The worker outlives this call, so it owns the command and a copy of the invocation, through
    // which it replies later.
    call.app->runtime().spawn_blocking([cmd = std::move(*cmd), call]() {
      auto result = run_to_completion(cmd);
      if (!result) return call.reject(result.error());
      call.resolve(std::move(*result));
    });
    return;
  }
  if (op == "spawn") {
    auto cmd = read_command(call);
    if (!cmd) return call.reject(cmd.error());
    std::string error;
    // Unlike execute, this asks for an input pipe too, which stdin_write later writes to.
    GSubprocess* p = start(*cmd, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_PIPE),
                           error);
    if (p == nullptr) return call.reject(error);
    // GLib gives the pid as text, or null once the process has already ended; 0 is used then.
    const char* id = g_subprocess_get_identifier(p);
    const std::int64_t pid = id ? std::stoll(id) : 0;
    {
      // Registered before the wait below is started, so that its callback finds the entry. The map
      // now holds the reference that start returned.
      std::lock_guard lock(mutex_);
      children_[pid] = p;
    }
    for (const auto& [kind, stream] : {std::pair{"Stdout", g_subprocess_get_stdout_pipe(p)},
                                       std::pair{"Stderr", g_subprocess_get_stderr_pipe(p)}}) {
      // One reader for each pipe, so the order between Stdout and Stderr lines is not fixed. The
      // data stream keeps its own reference to the pipe.
      auto* r = new Reader{call.app, call.window_label, pid, kind, g_data_input_stream_new(stream)};
      read_next_line(r);
    }
    // What the exit callback needs after handle has returned; the callback deletes it.
    struct Wait {
      ShellPlugin* self;
      AppHandle app;
      std::string label;
      std::int64_t pid;
    };
    // Runs independently of the two readers, so "Terminated" may reach the window before the last
    // lines do. The callbacks are delivered by the main loop of the thread that made this call.
    g_subprocess_wait_async(p, nullptr,
                            [](GObject* src, GAsyncResult* res, gpointer data) {
                              auto* w = static_cast<Wait*>(data);
                              g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
                              (void)w->app->emit_to(w->label, "shell-child",
                                                    json{{"pid", w->pid}, {"event", "Terminated"},
                                                         {"payload", exit_json(G_SUBPROCESS(src))}});
                              {
                                std::lock_guard lock(w->self->mutex_);
                                // Once the entry is gone, kill and stdin_write answer "no child
                                // process" for this pid.
                                if (auto it = w->self->children_.find(w->pid); it != w->self->children_.end()) {
                                  g_object_unref(it->second);
                                  w->self->children_.erase(it);
                                }
                              }
                              delete w;
                            },
                            new Wait{this, call.app, call.window_label, pid});
    return call.resolve(pid);
  }
  // kill and stdin_write act only on children this plugin started.
  const std::int64_t pid = call.body.is_object() ? call.body.value("pid", std::int64_t{-1}) : -1;
  // Held to the end of the call, so the exit callback cannot release the child while it is being
  // used here.
  std::lock_guard lock(mutex_);
  const auto it = children_.find(pid);
  if (it == children_.end()) return call.reject(fmt::format("no child process {}", pid));
  if (op == "kill") {
    // The entry stays in the map; the wait callback removes it and reports the exit as usual.
    g_subprocess_force_exit(it->second);
    return call.resolve(nullptr);
  }
  // A string is sent as its bytes, an array as one byte per number: [104, 105, 10] writes "hi" and
  // a newline. Without a buffer nothing is written and the call still succeeds.
  std::string data;
  if (call.body.contains("buffer") && call.body["buffer"].is_string()) data = call.body["buffer"].get<std::string>();
  else if (call.body.contains("buffer") && call.body["buffer"].is_array())
    for (const auto& b : call.body["buffer"]) data.push_back(static_cast<char>(b.get<int>()));
  GOutputStream* in = g_subprocess_get_stdin_pipe(it->second);
  gsize written = 0;
  if (!g_output_stream_write_all(in, data.data(), data.size(), &written, nullptr, nullptr))
    return call.reject("cannot write to the child's input");
  call.resolve(nullptr);
}

}  // namespace framework
