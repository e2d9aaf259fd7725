// The standard-error watcher of one agent process. It drains the child's standard error to its
// end, so the child can never block on a full pipe: every line goes to the sidecar's log (and, in
// debug mode, to `<data>/logs/<start>.agent-<agent id>.stderr.log` as the bytes came), decoded
// lossily, since an agent's diagnostics are not promised to be UTF-8. It watches for the two
// things the instance start-up waits for: a Node.js agent that cannot load one of its modules
// ("ERR_MODULE_NOT_FOUND": a damaged installation) and an agent that asks the user to sign in
// ("Please visit the following URL to authorize", then a line that begins with "https://"). Each
// finding goes out on a one-slot channel of its own; once the start-up has stopped listening,
// findings are only logged.
//
// Runs as a task on the shared multi-threaded runtime, independent of the instance thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"

namespace quarn_server {

struct StderrWatch {
  int stderr_fd = -1;  // owned; closed when the stream ends
  std::filesystem::path data_dir;
  bool debug = false;
  std::uint64_t start_time = 0;
  std::string agent_id;
  std::string instance_id;
  std::uint32_t pid = 0;
  base::Channel<bool>::Sender missing_module;
  base::Channel<std::string>::Sender sign_in_urls;
};

boost::asio::awaitable<void> log_agent_stderr(StderrWatch watch);

}  // namespace quarn_server
