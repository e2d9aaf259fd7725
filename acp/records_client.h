// Records of the methods a client serves: the session/update notification,
// session/request_permission, fs/read_text_file, fs/write_text_file and the terminal/* requests.
//
// The same conventions as records_agent.h: a plain struct per record with its field table right
// after it, unmodelled members kept in `extra`, "_meta" kept as any JSON value, and the protocol's
// larger unions (the session update itself, the tool call of a permission request) kept as JSON
// values that the hub reads where it needs to.
//
// Plain data: no thread affinity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp/records_agent.h"

namespace acp {

// ---------------------------------------------------------------------------------------------
// Session updates and permission

// "session/update" notification params.
struct SessionNotification {
  SessionNotification() = default;
  SessionNotification(const SessionNotification&) = default;
  SessionNotification(SessionNotification&&) noexcept = default;
  SessionNotification& operator=(const SessionNotification&) = default;
  SessionNotification& operator=(SessionNotification&&) noexcept = default;
  // One comes and goes per streamed chunk: the update is taken apart without the library's
  // per-container allocation (see base::json::release_tree).
  ~SessionNotification() { base::json::release_tree(update); }
  std::string session_id;  // "sessionId"
  Json update;             // the update; its "sessionUpdate" member names the kind (agent_message_chunk, tool_call, ...)
  std::optional<Json> meta;
  Json extra;
};

// One answer the user may give to a permission request.
struct PermissionOption {
  PermissionOption() = default;
  std::string option_id;  // "optionId": returned in the outcome when chosen
  std::string name;       // shown to the user
  std::string kind;       // allow_once, allow_always, reject_once, reject_always
  std::optional<Json> meta;
  Json extra;
};

// "session/request_permission" params.
struct RequestPermissionRequest {
  RequestPermissionRequest() = default;
  std::string session_id;                 // "sessionId"
  Json tool_call;                         // "toolCall": the tool call update the permission is for
  std::vector<PermissionOption> options;  // the answers offered
  std::optional<Json> meta;
  Json extra;
};

// What the user decided.
struct RequestPermissionOutcome {
  RequestPermissionOutcome() = default;
  std::string outcome;                   // "selected" or "cancelled"
  std::optional<std::string> option_id;  // "optionId": the option chosen, with "selected"
  std::optional<Json> meta;
  Json extra;
};

// "session/request_permission" result.
struct RequestPermissionResponse {
  RequestPermissionResponse() = default;
  RequestPermissionOutcome outcome;
  std::optional<Json> meta;
  Json extra;
};

// ---------------------------------------------------------------------------------------------
// Files

// "fs/read_text_file" params.
struct ReadTextFileRequest {
  ReadTextFileRequest() = default;
  std::string session_id;              // "sessionId"
  std::string path;                    // absolute path
  std::optional<std::uint32_t> line;   // first line to read, from 1
  std::optional<std::uint32_t> limit;  // number of lines to read
  std::optional<Json> meta;
  Json extra;
};

// "fs/read_text_file" result.
struct ReadTextFileResponse {
  ReadTextFileResponse() = default;
  std::string content;
  std::optional<Json> meta;
  Json extra;
};

// "fs/write_text_file" params.
struct WriteTextFileRequest {
  WriteTextFileRequest() = default;
  std::string session_id;  // "sessionId"
  std::string path;        // absolute path
  std::string content;     // the whole new content
  std::optional<Json> meta;
  Json extra;
};

// "fs/write_text_file" result.
struct WriteTextFileResponse {
  WriteTextFileResponse() = default;
  std::optional<Json> meta;
  Json extra;
};

// ---------------------------------------------------------------------------------------------
// Terminals

struct EnvVariable {
  EnvVariable() = default;
  std::string name;
  std::string value;
  std::optional<Json> meta;
  Json extra;
};

// "terminal/create" params.
struct CreateTerminalRequest {
  CreateTerminalRequest() = default;
  std::string session_id;                         // "sessionId"
  std::string command;                            // program to run
  std::vector<std::string> args;                  // its arguments
  std::vector<EnvVariable> env;                   // extra environment
  std::optional<std::string> cwd;                 // absolute working folder
  std::optional<std::uint64_t> output_byte_limit;  // "outputByteLimit": output kept, from the end
  std::optional<Json> meta;
  Json extra;
};

// "terminal/create" result.
struct CreateTerminalResponse {
  CreateTerminalResponse() = default;
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  Json extra;
};

// How a terminal's command ended.
struct TerminalExitStatus {
  TerminalExitStatus() = default;
  std::optional<std::uint32_t> exit_code;  // "exitCode", when it exited
  std::optional<std::string> signal;       // the signal, when one ended it
  std::optional<Json> meta;
  Json extra;
};

// "terminal/output" params.
struct TerminalOutputRequest {
  TerminalOutputRequest() = default;
  std::string session_id;   // "sessionId"
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  Json extra;
};

// "terminal/output" result.
struct TerminalOutputResponse {
  TerminalOutputResponse() = default;
  std::string output;                             // output so far (within the byte limit)
  bool truncated = false;                         // output was cut to the limit
  std::optional<TerminalExitStatus> exit_status;  // "exitStatus", once the command has ended
  std::optional<Json> meta;
  Json extra;
};

// "terminal/release" params.
struct ReleaseTerminalRequest {
  ReleaseTerminalRequest() = default;
  std::string session_id;   // "sessionId"
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  Json extra;
};

// "terminal/wait_for_exit" params.
struct WaitForTerminalExitRequest {
  WaitForTerminalExitRequest() = default;
  std::string session_id;   // "sessionId"
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  Json extra;
};

// "terminal/kill" params.
struct KillTerminalCommandRequest {
  KillTerminalCommandRequest() = default;
  std::string session_id;   // "sessionId"
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  Json extra;
};

// "terminal/release" result.
struct ReleaseTerminalResponse {
  ReleaseTerminalResponse() = default;
  std::optional<Json> meta;
  Json extra;
};

// "terminal/wait_for_exit" result.
struct WaitForTerminalExitResponse {
  WaitForTerminalExitResponse() = default;
  std::optional<std::uint32_t> exit_code;  // "exitCode"
  std::optional<std::string> signal;
  std::optional<Json> meta;
  Json extra;
};

// "terminal/kill" result.
struct KillTerminalCommandResponse {
  KillTerminalCommandResponse() = default;
  std::optional<Json> meta;
  Json extra;
};

}  // namespace acp

namespace base::json {

template <>
struct RecordTable<acp::SessionNotification> {
  static constexpr std::string_view name = "SessionNotification";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::SessionNotification::session_id), field("update", &acp::SessionNotification::update),
      field("_meta", &acp::SessionNotification::meta), rest(&acp::SessionNotification::extra));
};

template <>
struct RecordTable<acp::PermissionOption> {
  static constexpr std::string_view name = "PermissionOption";
  static constexpr auto fields = std::make_tuple(
      field("optionId", &acp::PermissionOption::option_id), field("name", &acp::PermissionOption::name),
      field("kind", &acp::PermissionOption::kind), field("_meta", &acp::PermissionOption::meta),
      rest(&acp::PermissionOption::extra));
};

template <>
struct RecordTable<acp::RequestPermissionRequest> {
  static constexpr std::string_view name = "RequestPermissionRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::RequestPermissionRequest::session_id),
      field("toolCall", &acp::RequestPermissionRequest::tool_call),
      field("options", &acp::RequestPermissionRequest::options), field("_meta", &acp::RequestPermissionRequest::meta),
      rest(&acp::RequestPermissionRequest::extra));
};

template <>
struct RecordTable<acp::RequestPermissionOutcome> {
  static constexpr std::string_view name = "RequestPermissionOutcome";
  static constexpr auto fields = std::make_tuple(
      field("outcome", &acp::RequestPermissionOutcome::outcome),
      field("optionId", &acp::RequestPermissionOutcome::option_id),
      field("_meta", &acp::RequestPermissionOutcome::meta), rest(&acp::RequestPermissionOutcome::extra));
};

template <>
struct RecordTable<acp::RequestPermissionResponse> {
  static constexpr std::string_view name = "RequestPermissionResponse";
  static constexpr auto fields =
      std::make_tuple(field("outcome", &acp::RequestPermissionResponse::outcome),
                      field("_meta", &acp::RequestPermissionResponse::meta), rest(&acp::RequestPermissionResponse::extra));
};

template <>
struct RecordTable<acp::ReadTextFileRequest> {
  static constexpr std::string_view name = "ReadTextFileRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::ReadTextFileRequest::session_id), field("path", &acp::ReadTextFileRequest::path),
      field("line", &acp::ReadTextFileRequest::line), field("limit", &acp::ReadTextFileRequest::limit),
      field("_meta", &acp::ReadTextFileRequest::meta), rest(&acp::ReadTextFileRequest::extra));
};

template <>
struct RecordTable<acp::ReadTextFileResponse> {
  static constexpr std::string_view name = "ReadTextFileResponse";
  static constexpr auto fields =
      std::make_tuple(field("content", &acp::ReadTextFileResponse::content),
                      field("_meta", &acp::ReadTextFileResponse::meta), rest(&acp::ReadTextFileResponse::extra));
};

template <>
struct RecordTable<acp::WriteTextFileRequest> {
  static constexpr std::string_view name = "WriteTextFileRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::WriteTextFileRequest::session_id), field("path", &acp::WriteTextFileRequest::path),
      field("content", &acp::WriteTextFileRequest::content), field("_meta", &acp::WriteTextFileRequest::meta),
      rest(&acp::WriteTextFileRequest::extra));
};

template <>
struct RecordTable<acp::WriteTextFileResponse> {
  static constexpr std::string_view name = "WriteTextFileResponse";
  static constexpr auto fields =
      std::make_tuple(field("_meta", &acp::WriteTextFileResponse::meta), rest(&acp::WriteTextFileResponse::extra));
};

template <>
struct RecordTable<acp::EnvVariable> {
  static constexpr std::string_view name = "EnvVariable";
  static constexpr auto fields =
      std::make_tuple(field("name", &acp::EnvVariable::name), field("value", &acp::EnvVariable::value),
                      field("_meta", &acp::EnvVariable::meta), rest(&acp::EnvVariable::extra));
};

template <>
struct RecordTable<acp::CreateTerminalRequest> {
  static constexpr std::string_view name = "CreateTerminalRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::CreateTerminalRequest::session_id), field("command", &acp::CreateTerminalRequest::command),
      defaulted("args", &acp::CreateTerminalRequest::args), defaulted("env", &acp::CreateTerminalRequest::env),
      field("cwd", &acp::CreateTerminalRequest::cwd),
      field("outputByteLimit", &acp::CreateTerminalRequest::output_byte_limit),
      field("_meta", &acp::CreateTerminalRequest::meta), rest(&acp::CreateTerminalRequest::extra));
};

template <>
struct RecordTable<acp::CreateTerminalResponse> {
  static constexpr std::string_view name = "CreateTerminalResponse";
  static constexpr auto fields =
      std::make_tuple(field("terminalId", &acp::CreateTerminalResponse::terminal_id),
                      field("_meta", &acp::CreateTerminalResponse::meta), rest(&acp::CreateTerminalResponse::extra));
};

template <>
struct RecordTable<acp::TerminalExitStatus> {
  static constexpr std::string_view name = "TerminalExitStatus";
  static constexpr auto fields = std::make_tuple(
      field("exitCode", &acp::TerminalExitStatus::exit_code), field("signal", &acp::TerminalExitStatus::signal),
      field("_meta", &acp::TerminalExitStatus::meta), rest(&acp::TerminalExitStatus::extra));
};

// The four terminal requests share one shape.
#define QUARN_ACP_TERMINAL_ID_RECORD(Type)                                                          \
  template <>                                                                                     \
  struct RecordTable<acp::Type> {                                                                 \
    static constexpr std::string_view name = #Type;                                               \
    static constexpr auto fields = std::make_tuple(                                               \
        field("sessionId", &acp::Type::session_id), field("terminalId", &acp::Type::terminal_id), \
        field("_meta", &acp::Type::meta), rest(&acp::Type::extra));                               \
  };
QUARN_ACP_TERMINAL_ID_RECORD(TerminalOutputRequest)
QUARN_ACP_TERMINAL_ID_RECORD(ReleaseTerminalRequest)
QUARN_ACP_TERMINAL_ID_RECORD(WaitForTerminalExitRequest)
QUARN_ACP_TERMINAL_ID_RECORD(KillTerminalCommandRequest)
#undef QUARN_ACP_TERMINAL_ID_RECORD

template <>
struct RecordTable<acp::TerminalOutputResponse> {
  static constexpr std::string_view name = "TerminalOutputResponse";
  static constexpr auto fields = std::make_tuple(
      field("output", &acp::TerminalOutputResponse::output), field("truncated", &acp::TerminalOutputResponse::truncated),
      field("exitStatus", &acp::TerminalOutputResponse::exit_status),
      field("_meta", &acp::TerminalOutputResponse::meta), rest(&acp::TerminalOutputResponse::extra));
};

template <>
struct RecordTable<acp::ReleaseTerminalResponse> {
  static constexpr std::string_view name = "ReleaseTerminalResponse";
  static constexpr auto fields =
      std::make_tuple(field("_meta", &acp::ReleaseTerminalResponse::meta), rest(&acp::ReleaseTerminalResponse::extra));
};

template <>
struct RecordTable<acp::WaitForTerminalExitResponse> {
  static constexpr std::string_view name = "WaitForTerminalExitResponse";
  static constexpr auto fields = std::make_tuple(
      field("exitCode", &acp::WaitForTerminalExitResponse::exit_code),
      field("signal", &acp::WaitForTerminalExitResponse::signal), field("_meta", &acp::WaitForTerminalExitResponse::meta),
      rest(&acp::WaitForTerminalExitResponse::extra));
};

template <>
struct RecordTable<acp::KillTerminalCommandResponse> {
  static constexpr std::string_view name = "KillTerminalCommandResponse";
  static constexpr auto fields = std::make_tuple(field("_meta", &acp::KillTerminalCommandResponse::meta),
                                                 rest(&acp::KillTerminalCommandResponse::extra));
};

}  // namespace base::json
