// The two facts about the machine that the sidecar needs before it can run any agent: the user's
// home folder (its `.quarn` folder lies there and agents start in it) and where Node.js and npm
// are, since the Node-based agents run as Node.js scripts. Both are looked up, never cached here;
// the start-up asks once and shares the answer.
//
// Log target: "system".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

namespace quarn_system {

// The located Node.js and npm executables. Only `node` is used after start-up, but a missing npm
// stops the start-up all the same: the shipped agents expect a complete Node.js installation.
struct NodeRuntime {
  std::filesystem::path node;
  std::filesystem::path npm;
};

enum class NodeRuntimeError { NodeNotFound, NpmNotFound };

// "node not found" / "npm not found".
std::string_view to_text(NodeRuntimeError error);

// The current user's home folder: $HOME when it is set and not empty, else the password
// database's entry for the user. Taken as it comes, without checking that it exists. When neither
// names a folder the process cannot do anything useful: it ends with exit code 101 and the message
// "home directory not found".
std::filesystem::path home_dir();

// The first regular, executable file called `name` in the entries of `search_path` (a PATH value),
// in order. Empty entries are passed over rather than read as the current folder.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path);

// Looks node and then npm up on the process's PATH, logging the outcome (error lines on failure,
// an info line with the node path on success).
std::variant<NodeRuntime, NodeRuntimeError> find_node_and_npm();

}  // namespace quarn_system
