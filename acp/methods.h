// The protocol's own method names, and the rule that keeps extension methods apart from them.
//
// An extension method or notification named N travels as "_" + N: exactly one underscore is added
// on sending and exactly one removed on receipt, whatever N starts with ("_quarn/x" goes out as
// "__quarn/x" and arrives as "_quarn/x"). None of the protocol's own methods starts with "_", so a
// received method that does is always an extension; one that does not and is not a method of the
// receiving side is answered -32601 "Method not found".
//
// Pure functions and constants; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace acp::methods {

// Served by an agent.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kAuthenticate = "authenticate";
inline constexpr std::string_view kSessionNew = "session/new";
inline constexpr std::string_view kSessionLoad = "session/load";
inline constexpr std::string_view kSessionSetMode = "session/set_mode";
inline constexpr std::string_view kSessionPrompt = "session/prompt";
inline constexpr std::string_view kSessionSetModel = "session/set_model";
inline constexpr std::string_view kSessionCancel = "session/cancel";  // notification

// Served by a client.
inline constexpr std::string_view kSessionUpdate = "session/update";  // notification
inline constexpr std::string_view kSessionRequestPermission = "session/request_permission";
inline constexpr std::string_view kFsReadTextFile = "fs/read_text_file";
inline constexpr std::string_view kFsWriteTextFile = "fs/write_text_file";
inline constexpr std::string_view kTerminalCreate = "terminal/create";
inline constexpr std::string_view kTerminalOutput = "terminal/output";
inline constexpr std::string_view kTerminalRelease = "terminal/release";
inline constexpr std::string_view kTerminalWaitForExit = "terminal/wait_for_exit";
inline constexpr std::string_view kTerminalKill = "terminal/kill";

// The wire form of extension name N: "_" + N.
inline std::string extension_wire_name(std::string_view name) {
  std::string wire;
  wire.reserve(name.size() + 1);
  wire.push_back('_');
  wire.append(name);
  return wire;
}

// True when a received method is an extension; its name is then the method without the first
// character.
inline bool is_extension(std::string_view wire_method) { return !wire_method.empty() && wire_method.front() == '_'; }

}  // namespace acp::methods
