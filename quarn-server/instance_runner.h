// The runner of one agent instance: an operating-system thread of its own with a single-threaded
// io_context, holding the client side of the protocol connection to the child agent.
//
// It serves the instance's queue in order, one request at a time, each becoming one call to the
// child; prompts run in tasks of their own, raced against their cancel signal, so a long prompt
// never holds up the queue. "session/cancel" comes on a lane of its own, served beside the queue,
// so a request hanging at the child cannot hold up a cancellation either. What the child sends
// back (file requests, permission requests, updates) is served by the instance's `ClientMux`.
//
// The runner ends when the child process ends or every holder of the instance handle has let go
// (the child is then killed). Once the child has exited it announces an exit that nobody asked for
// with "quarn/agent_instance_update" and waits until that is relayed, then shuts the instance's
// model proxy down, if there is one (calls in flight finish, the port closes), removes the
// instance from the shared state and releases the connection; requests still open get no answer, which their forwarders turn into an error (or
// "cancelled" for a prompt). Whatever ends the thread, the instance does not stay registered.
//
// Thread safety: start_instance_thread() may be called from any thread; everything else lives on
// the new thread.
#pragma once

#include <memory>

#include "acp-ext/shared_id.h"
#include "quarn-server/agent_message.h"
#include "quarn-server/instance.h"
#include "quarn-server/state.h"

namespace quarn_server {

struct RunnerInputs {
  ServerState state;
  AgentMessageSender messages;
  acp_ext::AgentInstanceId instance_id;
  std::shared_ptr<quarn_platform::ProcessJob> child;
  int child_stdin = -1;   // owned
  int child_stdout = -1;  // owned
  InstanceRequestChannel::Receiver requests;
  CancelRequestChannel::Receiver cancels;
  std::shared_ptr<InstanceThread> thread;
  std::shared_ptr<model_proxy::ModelProxy> proxy;  // the instance's model proxy, or empty
  std::shared_ptr<DesktopWriter> desktop;          // where its updates may be written, or empty
};

// Starts the thread (detached; nothing joins it) and returns at once.
void start_instance_thread(RunnerInputs inputs);

// The hub is ending and is about to kill every agent: exits from now on are not announced.
void begin_instance_shutdown();

// How many instance threads are still running; the hub waits for them (boundedly) on its way out.
std::size_t running_instance_threads();
// Waits until no instance thread runs, or `timeout_ms` has passed.
void wait_for_instance_threads(int timeout_ms);

}  // namespace quarn_server
