// Records of the methods a client serves: the session/update notification,
// session/request_permission, fs/read_text_file, fs/write_text_file and the terminal/* requests.
//
// The same conventions as records_agent.h: a plain struct per record with its field table right
// after it, unmodelled members kept in `extra`, "_meta" kept as any JSON value, and the protocol's
// larger unions kept whole: the session update as its JSON text (SessionUpdate), the tool call of
// a permission request as a JSON value, read where they are needed.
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

// The update of a "session/update" notification, kept as the exact JSON text it came in (or was
// written as), with its kind read on the way. One comes per streamed chunk: it is read without a
// tree, and passed on as it came. A consumer reads what it needs from the text (member(),
// base::json::find_member, base::json::string_value) or, for the rarer kinds it takes apart, the
// whole tree().
//
// Reading it refuses what reading it as a tree refuses (the same errors, nesting budget and number
// range); its text then reads as a tree too.
class SessionUpdate {
 public:
  // The JSON null, as an update never set.
  SessionUpdate() = default;
  // An update built as a tree (an agent's way of making one): its text is the tree written out.
  // Not explicit, so that `notification.update = json{...}` reads as it means.
  SessionUpdate(const Json& tree);  // NOLINT(google-explicit-constructor)

  // Its "sessionUpdate" member: agent_message_chunk, tool_call, ... (any further kind an agent
  // sends comes as it is). Empty when the update is not an object or the member is not a string;
  // the later of repeated members counts.
  std::string_view kind() const {
    return kind_in_text_ ? std::string_view(text_).substr(kind_at_, kind_size_) : std::string_view(kind_);
  }
  // The exact JSON text.
  const std::string& text() const { return text_; }
  // The text of its member `key` (see base::json::find_member).
  std::optional<std::string_view> member(std::string_view key) const;
  // The text of its "content" member (a chunk's content block, a tool call's content list), found
  // on reading: member("content") without a second look.
  std::optional<std::string_view> content() const {
    if (!has_content_) return std::nullopt;
    return std::string_view(text_).substr(content_at_, content_size_);
  }
  // The text of its content when that is a text block ({"type":"text","text":...}, as the message
  // and thought chunks carry it), found on reading; nullopt for any other content, or none.
  std::optional<std::string> text_content() const;
  // The whole update as a tree.
  Json tree() const;

  friend bool operator==(const SessionUpdate& a, const SessionUpdate& b) { return a.text_ == b.text_; }



  // The record codec's reading and writing (see base::json::Codec).
  static base::Status read(base::json::Reader& r, SessionUpdate& out);
  void write(std::string& out) const { out.append(text_); }

 private:
  // Walks the update at the reader (whose text starts at `start` of it) and notes its kind and
  // content. `check` checks every value as a tree read would; else values are only passed over.
  base::Status find_members(base::json::Reader& r, std::size_t start, bool check);
  base::Status find_content_members(base::json::Reader& r, std::size_t start, bool check);

  std::string text_ = "null";
  // The kind, where the text holds it unescaped (the common case: no second string to make);
  // else in kind_.
  bool kind_in_text_ = false;
  std::uint32_t kind_at_ = 0;
  std::uint32_t kind_size_ = 0;
  std::string kind_;
  bool has_content_ = false;
  std::uint32_t content_at_ = 0;
  std::uint32_t content_size_ = 0;
  // The "type" and "text" members of an object content, where it has them.
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;  // 0: none
  };
  Span content_type_;
  Span content_text_;
};

// "session/update" notification params.
struct SessionNotification {
  SessionNotification() = default;
  std::string session_id;  // "sessionId"
  SessionUpdate update;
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
struct Codec<acp::SessionUpdate> {
  static Status read(Reader& r, acp::SessionUpdate& out) { return acp::SessionUpdate::read(r, out); }
  static void write(const acp::SessionUpdate& v, std::string& out) { v.write(out); }
};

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
