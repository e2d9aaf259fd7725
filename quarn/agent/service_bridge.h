// The frame every agent and session command runs in: find the agent service in the application's
// managed state, queue one service command and hand its single reply back unchanged.
//
// The frame adds no time limit, no retry and no log line of its own: time limits and the log lines
// of each request belong to the agent service. The one command that retries (`service_new_session`)
// does so around the frame (new_session_retry.h).
//
// Thread safety: any thread; the awaited reply resumes on the awaiting coroutine's executor.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "quarn/framework/app.h"
#include "quarn/service/quarn_service.h"

namespace quarn::agent {

// The log target of the desktop program's command handlers.
inline constexpr std::string_view kLibTarget = "tarvel_lib";

// The agent service of the application, or null.
std::shared_ptr<service::QuarnService> service_of(const framework::AppHandle& app);

// Queues `command` on `service` and awaits its reply. A missing service answers like one that no
// longer takes commands: "channel closed".
template <class Cmd>
boost::asio::awaitable<base::Result<typename Cmd::Value>> ask(std::shared_ptr<service::QuarnService> service,
                                                              Cmd command) {
  if (!service) co_return base::fail(service::kChannelClosedText);
  co_return co_await service->request(std::move(command));
}

template <class Cmd>
boost::asio::awaitable<base::Result<typename Cmd::Value>> ask(const framework::AppHandle& app, Cmd command) {
  return ask(service_of(app), std::move(command));
}

}  // namespace quarn::agent
