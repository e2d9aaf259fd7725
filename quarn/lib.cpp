/*
 * Starts the desktop program, runs it and ends the process. run_with collects plugins and hooks in
 * an app builder, has the context made by evaluate_context_on_thread, then builds the application
 * and runs its loop. Control does not come back to the caller: the process ends through std::_Exit
 * or is replaced by a restart, so neither atexit handlers nor static destructors run, and buffered
 * output has to be flushed by hand before.
 */
#include "quarn/lib.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/process_job.h"
#include "quarn/app_context.h"
#include "quarn/dispatch.h"
#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/framework/startup_trace.h"
#include "quarn/framework/plugins/basic_plugins.h"
#include "quarn/framework/plugins/deep_link_plugin.h"
#include "quarn/framework/plugins/fs_plugin.h"
#include "quarn/framework/plugins/global_shortcut_plugin.h"
#include "quarn/framework/plugins/log_plugin.h"
#include "quarn/framework/plugins/shell_plugin.h"
#include "quarn/framework/plugins/single_instance_plugin.h"
#include "quarn/framework/plugins/store_plugin.h"
#include "quarn/logging.h"
#include "quarn/second_instance.h"
#include "quarn/setup.h"
#include "quarn/shutdown.h"
#ifdef QUARN_HAS_UPDATER
#include "quarn/updater/restart.h"
#endif

namespace quarn {
namespace {

// Set explicitly, so that the depth available to the builder does not follow the platform's
// default for new threads. The text passed to fatal below names the same 8 MiB.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared by the waiting caller and the new thread without a lock, because the caller reads it only
// after pthread_join. An empty result means that failure holds the reason.
struct ContextJob {
  const ContextBuilder* builder;
  std::optional<framework::Context> result;
  std::string failure;
};

// An exception that left a thread's start routine would end the process through std::terminate, so
// both handlers turn it into text for the caller.
void* context_creation_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = (*job->builder)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "quarn: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}

// The flushes come first because neither _Exit nor a successful exec can be relied on to write out
// buffered output. If the restart call returns, the process ends with code.
[[noreturn]] void end_process(int code) {
  framework::flush_logging();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef QUARN_HAS_UPDATER
  // An installed update asked for a restart: the program starts again in this process's place.
  updater::exec_requested_restart();
#endif
  // Runtime, pool and service threads may still be running; nothing here waits for them, and no
  // static destructor runs under their feet.
  std::_Exit(code);
}

}  // namespace

std::optional<framework::Context> evaluate_context_on_thread(const ContextBuilder& builder) {
  ContextJob job{&builder, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_creation_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  // Linux takes at most 15 characters plus the terminator, which this name fills exactly; a longer
  // one would be refused and the name not set.
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "quarn: the generated application context failed during its creation: %s\n",
                 job.failure.c_str());
    std::fflush(stderr);
  }
  // The move is needed: a member of a local object is not moved implicitly on return.
  return std::move(job.result);
}

std::vector<std::unique_ptr<framework::Plugin>> desktop_plugins() {
  std::vector<std::unique_ptr<framework::Plugin>> out;
  out.push_back(std::make_unique<framework::SingleInstancePlugin>(on_second_instance));
  out.push_back(std::make_unique<framework::UpdaterPlugin>());
  out.push_back(std::make_unique<framework::MachineUidPlugin>());
  out.push_back(std::make_unique<framework::OpenerPlugin>());
  out.push_back(std::make_unique<framework::DeepLinkPlugin>());
  out.push_back(std::make_unique<framework::ClipboardPlugin>());
  out.push_back(std::make_unique<framework::OsInfoPlugin>());
  out.push_back(std::make_unique<framework::ShellPlugin>());
  out.push_back(std::make_unique<framework::GlobalShortcutPlugin>());
  out.push_back(std::make_unique<framework::LogPlugin>(log_settings(kProductName)));
  out.push_back(std::make_unique<framework::StorePlugin>());
  out.push_back(std::make_unique<framework::FsPlugin>());
  return out;
}

void run(int argc, char** argv) { run_with(build_app_context, argc, argv); }

void run_with(const ContextBuilder& builder, int argc, char** argv) {
  // First, while the heap is small: the guardian of every job (the sidecar's among them) is forked
  // from this forker and shares only what the program had by now.
  if (auto forker = quarn_platform::start_job_forker(); !forker)
    std::fprintf(stderr, "quarn: %s\n", forker.error().message.c_str());
  framework::startup_mark("main");
  std::vector<std::string> args(argv, argv + argc);
  framework::AppBuilder app_builder;
  for (auto& plugin : desktop_plugins()) app_builder.plugin(std::move(plugin));
  app_builder.setup(setup_app).invoke_handler(invoke_dispatch);

  auto context = evaluate_context_on_thread(builder);
  if (!context) std::_Exit(101);

  auto app = app_builder.build(std::move(*context), std::move(args));
  // Unlike a failed context, this exit goes through end_process, so the logging is flushed as
  // well.
  if (!app) {
    std::fprintf(stderr, "quarn: building the application failed: %s\n", app.error().message.c_str());
    end_process(101);
  }
  end_process((*app)->run(on_run_event_exit));
}

}  // namespace quarn
