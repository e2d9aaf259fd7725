// Records of the methods an agent serves: initialize, authenticate, session/new, session/load,
// session/set_mode, session/set_model, session/prompt and the session/cancel notification.
//
// Each record is a plain struct with the field table of base/json_record.h right after it. Every
// record keeps the members it does not model in `extra` and its "_meta" as any JSON value, so a
// message read and written again (as a relay does) loses nothing. Unions of the protocol that the
// hub only passes on (content blocks, MCP server descriptions) stay JSON values.
//
// Every record declares its default constructor, which makes it a class rather than an aggregate.
// That is deliberate: g++ 12 copies an aggregate temporary written inside a co_await expression
// (`co_await conn.prompt(PromptRequest{...})`) into the coroutine frame bit by bit, which corrupts
// short std::string members. Fill a record field by field instead.
//
// Plain data: no thread affinity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace acp {

using Json = nlohmann::json;

// The protocol version this library speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;

// ---------------------------------------------------------------------------------------------
// Initialization

// Name and version of a client or agent program.
struct Implementation {
  Implementation() = default;
  std::string name;                  // programmatic name
  std::string version;               // version text
  std::optional<std::string> title;  // human-readable name
  std::optional<Json> meta;          // "_meta"
  Json extra;                        // members not modelled here
};

// File operations the client offers to the agent.
struct FileSystemCapability {
  FileSystemCapability() = default;
  bool read_text_file = false;   // "readTextFile": fs/read_text_file is served
  bool write_text_file = false;  // "writeTextFile": fs/write_text_file is served
  std::optional<Json> meta;
  Json extra;
};

struct ClientCapabilities {
  ClientCapabilities() = default;
  FileSystemCapability fs;  // file operations
  bool terminal = false;    // terminal/* requests are served
  std::optional<Json> meta;
  Json extra;
};

// Content kinds a prompt may carry besides text and resource links.
struct PromptCapabilities {
  PromptCapabilities() = default;
  bool image = false;
  bool audio = false;
  bool embedded_context = false;  // "embeddedContext": embedded resources
  std::optional<Json> meta;
  Json extra;
};

// MCP transports the agent can connect to besides stdio.
struct McpCapabilities {
  McpCapabilities() = default;
  bool http = false;
  bool sse = false;
  std::optional<Json> meta;
  Json extra;
};

struct AgentCapabilities {
  AgentCapabilities() = default;
  bool load_session = false;               // "loadSession": session/load is served
  PromptCapabilities prompt_capabilities;  // "promptCapabilities"
  McpCapabilities mcp_capabilities;        // "mcpCapabilities"
  std::optional<Json> meta;
  Json extra;
};

// One way of signing in that the agent offers.
struct AuthMethod {
  AuthMethod() = default;
  std::string id;                          // passed back as "methodId" of authenticate
  std::string name;                        // shown to the user
  std::optional<std::string> description;  // shown to the user
  std::optional<Json> meta;
  Json extra;
};

// "initialize" params.
struct InitializeRequest {
  InitializeRequest() = default;
  std::uint16_t protocol_version = kProtocolVersion;  // "protocolVersion": the newest the client speaks
  ClientCapabilities client_capabilities;             // "clientCapabilities"
  std::optional<Implementation> client_info;          // "clientInfo"
  std::optional<Json> meta;
  Json extra;
};

// "initialize" result.
struct InitializeResponse {
  InitializeResponse() = default;
  std::uint16_t protocol_version = kProtocolVersion;  // "protocolVersion": the version chosen
  AgentCapabilities agent_capabilities;               // "agentCapabilities"
  std::vector<AuthMethod> auth_methods;               // "authMethods"
  std::optional<Implementation> agent_info;           // "agentInfo"
  std::optional<Json> meta;
  Json extra;
};

// "authenticate" params.
struct AuthenticateRequest {
  AuthenticateRequest() = default;
  std::string method_id;  // "methodId": one of the AuthMethod ids
  std::optional<Json> meta;
  Json extra;
};

// "authenticate" result.
struct AuthenticateResponse {
  AuthenticateResponse() = default;
  std::optional<Json> meta;
  Json extra;
};

}  // namespace acp

namespace base::json {

template <>
struct RecordTable<acp::Implementation> {
  static constexpr std::string_view name = "Implementation";
  static constexpr auto fields = std::make_tuple(
      field("name", &acp::Implementation::name), field("version", &acp::Implementation::version),
      field("title", &acp::Implementation::title), field("_meta", &acp::Implementation::meta),
      rest(&acp::Implementation::extra));
};

template <>
struct RecordTable<acp::FileSystemCapability> {
  static constexpr std::string_view name = "FileSystemCapability";
  static constexpr auto fields = std::make_tuple(
      defaulted("readTextFile", &acp::FileSystemCapability::read_text_file),
      defaulted("writeTextFile", &acp::FileSystemCapability::write_text_file),
      field("_meta", &acp::FileSystemCapability::meta), rest(&acp::FileSystemCapability::extra));
};

template <>
struct RecordTable<acp::ClientCapabilities> {
  static constexpr std::string_view name = "ClientCapabilities";
  static constexpr auto fields = std::make_tuple(
      defaulted("fs", &acp::ClientCapabilities::fs), defaulted("terminal", &acp::ClientCapabilities::terminal),
      field("_meta", &acp::ClientCapabilities::meta), rest(&acp::ClientCapabilities::extra));
};

template <>
struct RecordTable<acp::PromptCapabilities> {
  static constexpr std::string_view name = "PromptCapabilities";
  static constexpr auto fields = std::make_tuple(
      defaulted("image", &acp::PromptCapabilities::image), defaulted("audio", &acp::PromptCapabilities::audio),
      defaulted("embeddedContext", &acp::PromptCapabilities::embedded_context),
      field("_meta", &acp::PromptCapabilities::meta), rest(&acp::PromptCapabilities::extra));
};

template <>
struct RecordTable<acp::McpCapabilities> {
  static constexpr std::string_view name = "McpCapabilities";
  static constexpr auto fields = std::make_tuple(
      defaulted("http", &acp::McpCapabilities::http), defaulted("sse", &acp::McpCapabilities::sse),
      field("_meta", &acp::McpCapabilities::meta), rest(&acp::McpCapabilities::extra));
};

template <>
struct RecordTable<acp::AgentCapabilities> {
  static constexpr std::string_view name = "AgentCapabilities";
  static constexpr auto fields = std::make_tuple(
      defaulted("loadSession", &acp::AgentCapabilities::load_session),
      defaulted("promptCapabilities", &acp::AgentCapabilities::prompt_capabilities),
      defaulted("mcpCapabilities", &acp::AgentCapabilities::mcp_capabilities),
      field("_meta", &acp::AgentCapabilities::meta), rest(&acp::AgentCapabilities::extra));
};

template <>
struct RecordTable<acp::AuthMethod> {
  static constexpr std::string_view name = "AuthMethod";
  static constexpr auto fields = std::make_tuple(
      field("id", &acp::AuthMethod::id), field("name", &acp::AuthMethod::name),
      field("description", &acp::AuthMethod::description), field("_meta", &acp::AuthMethod::meta),
      rest(&acp::AuthMethod::extra));
};

template <>
struct RecordTable<acp::InitializeRequest> {
  static constexpr std::string_view name = "InitializeRequest";
  static constexpr auto fields = std::make_tuple(
      field("protocolVersion", &acp::InitializeRequest::protocol_version),
      defaulted("clientCapabilities", &acp::InitializeRequest::client_capabilities),
      field("clientInfo", &acp::InitializeRequest::client_info), field("_meta", &acp::InitializeRequest::meta),
      rest(&acp::InitializeRequest::extra));
};

template <>
struct RecordTable<acp::InitializeResponse> {
  static constexpr std::string_view name = "InitializeResponse";
  static constexpr auto fields = std::make_tuple(
      field("protocolVersion", &acp::InitializeResponse::protocol_version),
      defaulted("agentCapabilities", &acp::InitializeResponse::agent_capabilities),
      defaulted("authMethods", &acp::InitializeResponse::auth_methods),
      field("agentInfo", &acp::InitializeResponse::agent_info), field("_meta", &acp::InitializeResponse::meta),
      rest(&acp::InitializeResponse::extra));
};

template <>
struct RecordTable<acp::AuthenticateRequest> {
  static constexpr std::string_view name = "AuthenticateRequest";
  static constexpr auto fields =
      std::make_tuple(field("methodId", &acp::AuthenticateRequest::method_id),
                      field("_meta", &acp::AuthenticateRequest::meta), rest(&acp::AuthenticateRequest::extra));
};

template <>
struct RecordTable<acp::AuthenticateResponse> {
  static constexpr std::string_view name = "AuthenticateResponse";
  static constexpr auto fields =
      std::make_tuple(field("_meta", &acp::AuthenticateResponse::meta), rest(&acp::AuthenticateResponse::extra));
};

}  // namespace base::json

namespace acp {

// ---------------------------------------------------------------------------------------------
// Sessions

// One mode a session can be in ("ask", "code", ...).
struct SessionMode {
  SessionMode() = default;
  std::string id;                          // passed as "modeId" of session/set_mode
  std::string name;                        // shown to the user
  std::optional<std::string> description;  // shown to the user
  std::optional<Json> meta;
  Json extra;
};

struct SessionModeState {
  SessionModeState() = default;
  std::string current_mode_id;               // "currentModeId"
  std::vector<SessionMode> available_modes;  // "availableModes"
  std::optional<Json> meta;
  Json extra;
};

// One model a session can use.
struct ModelInfo {
  ModelInfo() = default;
  std::string model_id;                    // "modelId": passed to session/set_model
  std::string name;                        // shown to the user
  std::optional<std::string> description;  // shown to the user
  std::optional<Json> meta;
  Json extra;
};

struct SessionModelState {
  SessionModelState() = default;
  std::string current_model_id;             // "currentModelId"
  std::vector<ModelInfo> available_models;  // "availableModels"
  std::optional<Json> meta;
  Json extra;
};

// "session/new" params.
struct NewSessionRequest {
  NewSessionRequest() = default;
  std::string cwd;               // absolute working folder of the session
  std::vector<Json> mcp_servers;  // "mcpServers": MCP servers to connect (stdio, http or sse entries)
  std::optional<Json> meta;
  Json extra;
};

// "session/new" result.
struct NewSessionResponse {
  NewSessionResponse() = default;
  std::string session_id;                  // "sessionId"
  std::optional<SessionModeState> modes;   // modes the session offers, if any
  std::optional<SessionModelState> models;  // models the session offers, if any
  std::optional<Json> meta;
  Json extra;
};

// "session/load" params.
struct LoadSessionRequest {
  LoadSessionRequest() = default;
  std::string session_id;        // "sessionId": the session to restore
  std::string cwd;               // absolute working folder
  std::vector<Json> mcp_servers;  // "mcpServers"
  std::optional<Json> meta;
  Json extra;
};

// "session/load" result (the history itself streams as session/update notifications).
struct LoadSessionResponse {
  LoadSessionResponse() = default;
  std::optional<SessionModeState> modes;
  std::optional<SessionModelState> models;
  std::optional<Json> meta;
  Json extra;
};

// "session/set_mode" params.
struct SetSessionModeRequest {
  SetSessionModeRequest() = default;
  std::string session_id;  // "sessionId"
  std::string mode_id;     // "modeId": one of the available modes
  std::optional<Json> meta;
  Json extra;
};

struct SetSessionModeResponse {
  SetSessionModeResponse() = default;
  std::optional<Json> meta;
  Json extra;
};

// "session/set_model" params.
struct SetSessionModelRequest {
  SetSessionModelRequest() = default;
  std::string session_id;  // "sessionId"
  std::string model_id;    // "modelId": one of the available models
  std::optional<Json> meta;
  Json extra;
};

struct SetSessionModelResponse {
  SetSessionModelResponse() = default;
  std::optional<Json> meta;
  Json extra;
};

// ---------------------------------------------------------------------------------------------
// Prompt turns

// "session/prompt" params.
struct PromptRequest {
  PromptRequest() = default;
  std::string session_id;     // "sessionId"
  std::vector<Json> prompt;   // content blocks of the user's message (text, image, resource, ...)
  std::optional<Json> meta;
  Json extra;
};

// "session/prompt" result.
struct PromptResponse {
  PromptResponse() = default;
  std::string stop_reason;  // "stopReason": end_turn, max_tokens, max_turn_requests, refusal, cancelled
  std::optional<Json> meta;
  Json extra;
};

// "session/cancel" notification params.
struct CancelNotification {
  CancelNotification() = default;
  std::string session_id;  // "sessionId": the session whose prompt turn is to stop
  std::optional<Json> meta;
  Json extra;
};

}  // namespace acp

namespace base::json {

template <>
struct RecordTable<acp::SessionMode> {
  static constexpr std::string_view name = "SessionMode";
  static constexpr auto fields = std::make_tuple(
      field("id", &acp::SessionMode::id), field("name", &acp::SessionMode::name),
      field("description", &acp::SessionMode::description), field("_meta", &acp::SessionMode::meta),
      rest(&acp::SessionMode::extra));
};

template <>
struct RecordTable<acp::SessionModeState> {
  static constexpr std::string_view name = "SessionModeState";
  static constexpr auto fields = std::make_tuple(
      field("currentModeId", &acp::SessionModeState::current_mode_id),
      field("availableModes", &acp::SessionModeState::available_modes), field("_meta", &acp::SessionModeState::meta),
      rest(&acp::SessionModeState::extra));
};

template <>
struct RecordTable<acp::ModelInfo> {
  static constexpr std::string_view name = "ModelInfo";
  static constexpr auto fields = std::make_tuple(
      field("modelId", &acp::ModelInfo::model_id), field("name", &acp::ModelInfo::name),
      field("description", &acp::ModelInfo::description), field("_meta", &acp::ModelInfo::meta),
      rest(&acp::ModelInfo::extra));
};

template <>
struct RecordTable<acp::SessionModelState> {
  static constexpr std::string_view name = "SessionModelState";
  static constexpr auto fields = std::make_tuple(
      field("currentModelId", &acp::SessionModelState::current_model_id),
      field("availableModels", &acp::SessionModelState::available_models),
      field("_meta", &acp::SessionModelState::meta), rest(&acp::SessionModelState::extra));
};

template <>
struct RecordTable<acp::NewSessionRequest> {
  static constexpr std::string_view name = "NewSessionRequest";
  static constexpr auto fields = std::make_tuple(
      field("cwd", &acp::NewSessionRequest::cwd), field("mcpServers", &acp::NewSessionRequest::mcp_servers),
      field("_meta", &acp::NewSessionRequest::meta), rest(&acp::NewSessionRequest::extra));
};

template <>
struct RecordTable<acp::NewSessionResponse> {
  static constexpr std::string_view name = "NewSessionResponse";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::NewSessionResponse::session_id), field("modes", &acp::NewSessionResponse::modes),
      field("models", &acp::NewSessionResponse::models), field("_meta", &acp::NewSessionResponse::meta),
      rest(&acp::NewSessionResponse::extra));
};

template <>
struct RecordTable<acp::LoadSessionRequest> {
  static constexpr std::string_view name = "LoadSessionRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::LoadSessionRequest::session_id), field("cwd", &acp::LoadSessionRequest::cwd),
      field("mcpServers", &acp::LoadSessionRequest::mcp_servers), field("_meta", &acp::LoadSessionRequest::meta),
      rest(&acp::LoadSessionRequest::extra));
};

template <>
struct RecordTable<acp::LoadSessionResponse> {
  static constexpr std::string_view name = "LoadSessionResponse";
  static constexpr auto fields = std::make_tuple(
      field("modes", &acp::LoadSessionResponse::modes), field("models", &acp::LoadSessionResponse::models),
      field("_meta", &acp::LoadSessionResponse::meta), rest(&acp::LoadSessionResponse::extra));
};

template <>
struct RecordTable<acp::SetSessionModeRequest> {
  static constexpr std::string_view name = "SetSessionModeRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::SetSessionModeRequest::session_id), field("modeId", &acp::SetSessionModeRequest::mode_id),
      field("_meta", &acp::SetSessionModeRequest::meta), rest(&acp::SetSessionModeRequest::extra));
};

template <>
struct RecordTable<acp::SetSessionModeResponse> {
  static constexpr std::string_view name = "SetSessionModeResponse";
  static constexpr auto fields =
      std::make_tuple(field("_meta", &acp::SetSessionModeResponse::meta), rest(&acp::SetSessionModeResponse::extra));
};

template <>
struct RecordTable<acp::SetSessionModelRequest> {
  static constexpr std::string_view name = "SetSessionModelRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::SetSessionModelRequest::session_id),
      field("modelId", &acp::SetSessionModelRequest::model_id), field("_meta", &acp::SetSessionModelRequest::meta),
      rest(&acp::SetSessionModelRequest::extra));
};

template <>
struct RecordTable<acp::SetSessionModelResponse> {
  static constexpr std::string_view name = "SetSessionModelResponse";
  static constexpr auto fields =
      std::make_tuple(field("_meta", &acp::SetSessionModelResponse::meta), rest(&acp::SetSessionModelResponse::extra));
};

template <>
struct RecordTable<acp::PromptRequest> {
  static constexpr std::string_view name = "PromptRequest";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::PromptRequest::session_id), field("prompt", &acp::PromptRequest::prompt),
      field("_meta", &acp::PromptRequest::meta), rest(&acp::PromptRequest::extra));
};

template <>
struct RecordTable<acp::PromptResponse> {
  static constexpr std::string_view name = "PromptResponse";
  static constexpr auto fields =
      std::make_tuple(field("stopReason", &acp::PromptResponse::stop_reason), field("_meta", &acp::PromptResponse::meta),
                      rest(&acp::PromptResponse::extra));
};

template <>
struct RecordTable<acp::CancelNotification> {
  static constexpr std::string_view name = "CancelNotification";
  static constexpr auto fields =
      std::make_tuple(field("sessionId", &acp::CancelNotification::session_id),
                      field("_meta", &acp::CancelNotification::meta), rest(&acp::CancelNotification::extra));
};

}  // namespace base::json
