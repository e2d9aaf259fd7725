// An installable coding agent, as the sidecar knows it: what it is called, how to start it, and
// how to install and update it. Two kinds implement the interface: Node-package agents, unpacked
// from an archive the desktop program ships and run by Node.js (node_package.h), and release-binary
// agents, native programs taken from their GitHub release downloads (github_release_binary.h).
//
// A descriptor never changes after construction; install state is read from the file system on
// every call. Descriptors are shared by every thread of the sidecar and safe to use from any of
// them. Every failure is the protocol's internal error (-32603 "Internal error") whose data is the
// failure's own text as a JSON string, so callers can pass it on as a reply unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace quarn_server {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The command that starts one agent process speaking the protocol on its standard streams.
struct AgentCommand {
  std::string program;                     // executable to start
  std::vector<std::string> args;           // arguments, in order
  EnvPairs env;                            // added to the child's environment, applied in order
  std::optional<std::filesystem::path> cwd;  // left empty by descriptors; the instance start fills it

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

class NodePackageDescriptor;
class GithubReleaseBinaryDescriptor;

// The concrete kind behind a descriptor; `get<T>()` is null for the other kind.
class DescriptorView {
 public:
  explicit DescriptorView(const NodePackageDescriptor* node) : kind_(node) {}
  explicit DescriptorView(const GithubReleaseBinaryDescriptor* release) : kind_(release) {}
  template <class T>
  const T* get() const {
    auto* p = std::get_if<const T*>(&kind_);
    return p != nullptr ? *p : nullptr;
  }

 private:
  std::variant<const NodePackageDescriptor*, const GithubReleaseBinaryDescriptor*> kind_;
};

template <class T>
using Task = boost::asio::awaitable<T>;

class AgentDescriptor {
 public:
  virtual ~AgentDescriptor() = default;

  // The registered name ("claude-code", "codex", ...): the registry key and the value of the
  // `quarn/agentId` routing key.
  virtual const std::string& id() const = 0;
  virtual Task<base::Result<AgentCommand>> get_command() const = 0;
  // Whether the install folder holds a usable installation; only looks at files.
  virtual Task<base::Result<bool>> is_installed() const = 0;
  // Fills the install folder from the agent's source; succeeds only when the start file is there.
  virtual Task<base::Status> install() const = 0;
  // Whether the available version differs from the installed one.
  virtual Task<base::Result<bool>> check_update() const = 0;
  virtual Task<base::Status> update() const = 0;
  virtual DescriptorView as_any() const = 0;
};

}  // namespace quarn_server
