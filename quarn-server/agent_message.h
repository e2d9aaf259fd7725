// What the child agents' client roles send toward the desktop program: one `AgentMessage` per file
// read or write, permission request, session update or extension call, each with the one-shot
// reply on which the hub's message loop returns the desktop program's answer.
//
// The channel is the one crossing point from the instance threads to the hub thread: bounded at
// 64 messages for all instances together, a producer that finds it full waits (nothing is
// dropped), and messages leave in the order they were queued.
//
// Thread safety: senders may be copied and used on any thread; the hub's loop is the one receiver.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "acp/records_client.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/oneshot.h"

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

}  // namespace quarn_server
