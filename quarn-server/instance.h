// The handle of one running agent instance, and the requests through which the hub reaches it.
//
// Each instance's protocol connection to its child lives on the instance's own thread (see
// instance_runner.h). The hub never touches it: it puts an `InstanceRequest` into the instance's
// request queue (64 places; a full queue makes the caller wait) and awaits the one-shot reply the
// instance thread sends back. `AgentInstance` is what the shared state keeps under the instance id;
// lookups copy the shared_ptr, and the queue closes when the last copy is gone.
//
// Cancellation does not queue behind other requests. Every outstanding prompt has a cancel signal
// of its own, registered in the handle before the prompt is queued and removed when that prompt
// ends; `instance_cancel` fires the session's signals at once, from the caller's thread, and then
// hands "session/cancel" to the instance on a lane of its own that no request waiting on the child
// can hold up. A second prompt on a session therefore neither cancels the first nor is cancelled by
// it, and a cancelled prompt is answered even while it still waits in the queue.
//
// Thread safety: handles, signals and the forwarders may be used from any thread; each forwarder
// call has its own reply, so replies cannot mix whatever order they come in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acp/records_agent.h"
#include "acp-ext/shared_id.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/oneshot.h"
#include "quarn-server/agent_message.h"

namespace quarn_platform {
class ProcessJob;
}

namespace model_proxy {
class ModelProxy;
}

namespace quarn_server {

// The child's process id and the job that holds its process tree.
struct AgentJob {
  std::uint32_t pid = 0;
  std::shared_ptr<quarn_platform::ProcessJob> job;
};

// Fired once; any number of coroutines, on any threads, may wait for it.
class CancelSignal {
 public:
  void fire();
  bool fired() const;
  // Completes once the signal has fired (at once if it has), or when the signal is destroyed.
  // Cancellable, so it can lose a race.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<base::Channel<bool>::Sender> waiters_;
};

// The cancel signals of the prompts outstanding on one instance, by session.
class PromptSignals {
 public:
  void add(const std::string& session_id, std::shared_ptr<CancelSignal> signal);
  void remove(const std::string& session_id, const std::shared_ptr<CancelSignal>& signal);
  // Fires every signal of the session; how many there were.
  std::size_t fire(const std::string& session_id);

 private:
  std::mutex mutex_;
  std::unordered_multimap<std::string, std::shared_ptr<CancelSignal>> signals_;
};

struct InstanceRequest {
  struct Initialize {
    acp::InitializeRequest request;
    Reply<base::Result<acp::InitializeResponse>> reply;
  };
  struct Authenticate {
    acp::AuthenticateRequest request;
    Reply<base::Result<acp::AuthenticateResponse>> reply;
  };
  // `answered` fires once the hub has sent the answer on; the child's notifications after the
  // answer wait for it (ClientMux::hold_until). None: they need not wait.
  struct NewSession {
    acp::NewSessionRequest request;
    Reply<base::Result<acp::NewSessionResponse>> reply;
    std::shared_ptr<CancelSignal> answered;
  };
  struct LoadSession {
    acp::LoadSessionRequest request;
    Reply<base::Result<acp::LoadSessionResponse>> reply;
    std::shared_ptr<CancelSignal> answered;
  };
  struct Prompt {
    acp::PromptRequest request;
    std::shared_ptr<CancelSignal> cancel;  // this prompt's own signal
    Reply<base::Result<acp::PromptResponse>> reply;
  };
  struct SetSessionMode {
    acp::SetSessionModeRequest request;
    Reply<base::Result<acp::SetSessionModeResponse>> reply;
  };
  struct SetSessionModel {
    acp::SetSessionModelRequest request;
    Reply<base::Result<acp::SetSessionModelResponse>> reply;
  };
  struct ExtMethod {
    std::string method;  // without the wire underscore
    base::json::RawJson params;
    Reply<base::Result<base::json::RawJson>> reply;
  };

  std::variant<Initialize, Authenticate, NewSession, LoadSession, Prompt, SetSessionMode, SetSessionModel, ExtMethod>
      kind;
};

// "session/cancel" for the child, on the instance's cancel lane.
struct CancelRequest {
  acp::CancelNotification notification;
  Reply<base::Status> reply;
};

inline constexpr std::size_t kInstanceQueueCapacity = 64;

using InstanceRequestChannel = base::Channel<InstanceRequest>;
using CancelRequestChannel = base::Channel<CancelRequest>;

// The instance's thread, as far as others need to know it.
struct InstanceThread {
  std::atomic<bool> ended{false};  // set once the thread has left its serving loop
};

class AgentInstance {
 public:
  acp_ext::AgentInstanceId id;
  std::optional<AgentJob> job;
  InstanceRequestChannel::Sender requests;
  CancelRequestChannel::Sender cancels;
  std::shared_ptr<PromptSignals> prompts = std::make_shared<PromptSignals>();
  std::shared_ptr<InstanceThread> thread;
  // The instance's model proxy (Claude Code while QUARN_ENABLE_MODEL_PROXY is set), else empty.
  std::shared_ptr<model_proxy::ModelProxy> proxy;
};

// The forwarders: one request each, waiting for its reply without a time limit. When the instance
// has gone (its queue closed, or its thread ended without answering) they fail with -32603
// "agent instance <id> has exited" — except the prompt, which is then answered "cancelled".
boost::asio::awaitable<base::Result<acp::InitializeResponse>> instance_initialize(std::shared_ptr<AgentInstance> instance,
                                                                                 acp::InitializeRequest request);
boost::asio::awaitable<base::Result<acp::AuthenticateResponse>> instance_authenticate(
    std::shared_ptr<AgentInstance> instance, acp::AuthenticateRequest request);
boost::asio::awaitable<base::Result<acp::NewSessionResponse>> instance_new_session(
    std::shared_ptr<AgentInstance> instance, acp::NewSessionRequest request,
    std::shared_ptr<CancelSignal> answered = nullptr);
boost::asio::awaitable<base::Result<acp::LoadSessionResponse>> instance_load_session(
    std::shared_ptr<AgentInstance> instance, acp::LoadSessionRequest request,
    std::shared_ptr<CancelSignal> answered = nullptr);
boost::asio::awaitable<base::Result<acp::SetSessionModeResponse>> instance_set_session_mode(
    std::shared_ptr<AgentInstance> instance, acp::SetSessionModeRequest request);
boost::asio::awaitable<base::Result<acp::SetSessionModelResponse>> instance_set_session_model(
    std::shared_ptr<AgentInstance> instance, acp::SetSessionModelRequest request);
boost::asio::awaitable<base::Result<base::json::RawJson>> instance_ext_method(std::shared_ptr<AgentInstance> instance,
                                                                             std::string method,
                                                                             base::json::RawJson params);
boost::asio::awaitable<base::Result<acp::PromptResponse>> instance_prompt(std::shared_ptr<AgentInstance> instance,
                                                                         acp::PromptRequest request);
boost::asio::awaitable<base::Status> instance_cancel(std::shared_ptr<AgentInstance> instance,
                                                     acp::CancelNotification notification);

// A prompt response with stopReason "cancelled" and no `_meta`.
acp::PromptResponse cancelled_prompt_response();

// The first request to a new instance, raced against what its standard-error watcher finds.
struct SignInUrl {
  std::string url;
};
struct MissingModule {};
using InitializeOutcome =
    std::variant<base::Result<acp::InitializeResponse>, SignInUrl, MissingModule>;

// A watcher channel that closes without a value drops out of the race; the initialize reply
// always stays in it.
boost::asio::awaitable<InitializeOutcome> initialize_or_stderr_event(std::shared_ptr<AgentInstance> instance,
                                                                     acp::InitializeRequest request,
                                                                     base::Channel<std::string>::Receiver& sign_in_urls,
                                                                     base::Channel<bool>::Receiver& missing_module);

}  // namespace quarn_server
