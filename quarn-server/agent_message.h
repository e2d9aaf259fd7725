// What the child agents' client roles send toward the desktop program: one `AgentMessage` per file
// read or write, permission request, session update or extension call, each with the one-shot
// reply on which the hub's message loop returns the desktop program's answer.
//
// The channel is the one crossing point from the instance threads to the hub thread: bounded at
// 64 messages for all instances together, a producer that finds it full waits (nothing is
// dropped), and messages leave in the order they were queued.
//
// Session updates, the bulk of what children send, may skip the channel: `DesktopWriter` below.
//
// Thread safety: senders may be copied and used on any thread; the hub's loop is the one receiver.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "acp/records_client.h"
#include "acp/rpc_connection.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/oneshot.h"

namespace spdlog {
class logger;
}

namespace quarn_server {

template <class T>
using Reply = typename base::OneShot<T>::Sender;

struct AgentMessage {
  struct ReadTextFile {
    acp::ReadTextFileRequest request;  // `_meta` already names the instance
    Reply<base::Result<acp::ReadTextFileResponse>> reply;
  };
  struct WriteTextFile {
    acp::WriteTextFileRequest request;
    Reply<base::Result<acp::WriteTextFileResponse>> reply;
  };
  struct RequestPermission {
    acp::RequestPermissionRequest request;
    Reply<base::Result<acp::RequestPermissionResponse>> reply;
  };
  // A session update's params as they go on the wire (the instance key already in `_meta`).
  struct SessionNotification {
    base::json::RawJson params;
    Reply<base::Status> reply;
  };
  struct ExtMethod {
    std::string method;  // without the wire underscore
    base::json::RawJson params;
    Reply<base::Result<base::json::RawJson>> reply;
  };
  struct ExtNotification {
    std::string method;
    base::json::RawJson params;
    Reply<base::Status> reply;
  };

  std::variant<ReadTextFile, WriteTextFile, RequestPermission, SessionNotification, ExtMethod, ExtNotification> kind;
};

inline constexpr std::size_t kAgentMessageCapacity = 64;

using AgentMessageChannel = base::Channel<AgentMessage>;
using AgentMessageSender = AgentMessageChannel::Sender;
using AgentMessageReceiver = AgentMessageChannel::Receiver;

// How many messages of one instance are on their way through the channel: queued, and their
// answer not yet back (so the hub may not have written them yet).
using InChannelCount = std::shared_ptr<std::atomic<std::size_t>>;

// Counts one message as on its way for as long as it lives (nothing for an empty count).
class InChannel {
 public:
  explicit InChannel(const InChannelCount& count) : count_(count.get()) {
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~InChannel() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  InChannel(const InChannel&) = delete;
  InChannel& operator=(const InChannel&) = delete;

 private:
  std::atomic<std::size_t>* count_;
};

// The desktop connection's writer, as the instance threads use it for their session updates.
// Handing an update to the hub's thread costs a wake-up of that thread per update; an instance
// that has nothing else of its own on the way through the channel (ClientMux::forward_update)
// writes its update here itself instead, into the connection's one outgoing order, logged as the
// hub's loop logs a relayed update. Open while the hub's loop runs: once that has ended or been
// dropped, nothing is written here, and the update takes the channel (which has closed as well).
//
// Thread safety: write_update() on any thread; open() and close() on the hub's thread.
class DesktopWriter {
 public:
  explicit DesktopWriter(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

  // `rpc` must have been shared (RpcConnection::share_writer) on the hub's thread.
  void open(std::shared_ptr<acp::RpcConnection> rpc);
  void close();
  // Writes the "session/update" notification with these params (the instance key in their
  // `_meta`) and returns the outcome; nothing when the writer is not open (and `earlier` is not
  // called). What `earlier` (when set) logs and the relay's lines of the update's arrival come
  // before the write, its outcome's line after it, all under the writer's lock, so that the lines
  // of one update stay together beside other instances' updates.
  std::optional<base::Status> write_update(const base::json::RawJson& params,
                                           const std::function<void()>& earlier = {});

 private:
  const std::shared_ptr<spdlog::logger> log_;
  std::mutex mutex_;
  std::shared_ptr<acp::RpcConnection> rpc_;  // set, and let go, on the hub's thread
};

}  // namespace quarn_server
