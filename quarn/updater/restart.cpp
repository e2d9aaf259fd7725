/*
 * Carries a restart request from a running app to the end of the process. request_restart records
 * the arguments under a mutex and then asks the app to exit; exec_requested_restart later copies
 * them out and replaces the process image, or returns at once without a request.
 */
#include "quarn/updater/restart.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/updater/updater.h"

namespace quarn::updater {
namespace {

std::mutex g_mutex;
bool g_requested = false;
std::vector<std::string> g_args;

}  // namespace

void request_restart(framework::App& app) {
  {
    std::lock_guard lock(g_mutex);
    g_requested = true;
    // Stored before app.exit, so the request is complete when shutdown begins.
    g_args = app.args();
  }
  app.exit(0);
}

void exec_requested_restart() {
  std::vector<std::string> args;
  {
    std::lock_guard lock(g_mutex);
    if (!g_requested) return;
    args = g_args;
  }
  auto program = program_file();
  if (!program) {
    std::fprintf(stderr, "quarn: cannot restart: %s\n", program.error().message.c_str());
    return;
  }
  if (args.empty()) args.push_back(program->string());
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv discards unflushed stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing of this process (sockets, pipes, the single-instance listener) passes to the next.
  ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
  ::execv(program->c_str(), argv.data());
  std::fprintf(stderr, "quarn: cannot restart %s: %s\n", program->c_str(), std::strerror(errno));
}

}  // namespace quarn::updater
