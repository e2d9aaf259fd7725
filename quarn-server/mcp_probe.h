// The MCP server probe of "session/new": before a new session reaches its child agent, every MCP
// server entry of the HTTP kind is contacted once, and an entry whose server does not answer in
// time, or answers with a status outside 2xx and 4xx, is left out of the child's list. SSE and
// stdio entries pass untested.
//
// A probe sends a plain GET to the entry's URL with the path set to "/" and the query removed,
// none of the entry's headers, and stops reading as soon as the response head has arrived: the
// server only has to show that it is there. A 404 or a 401 is such a sign (a streamable-HTTP MCP
// server serves POST on its own path and needs the headers we keep back); a redirect is followed
// (at most kMcpProbeMaxRedirects, to the same scheme or to https) and the page it leads to
// decides; a 5xx, a redirect that is not followed, a refused connection or silence is not.
// Entries are never altered: the URL probed is a copy.
//
// One `McpProbeClient` (a libcurl multi handle) serves all probes of one request, which run
// together on the calling thread, so a request costs its slowest probe, at most the deadline.
// Each dropped entry is logged as a warning with its name and the reason.
//
// Thread safety: a client is used by one thread at a time; the functions hold no shared state
// besides libcurl's one-time global set-up.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quarn_server {

// From the start of the probes to the arrival of each response head: name resolution, connecting,
// TLS and the head itself all count.
inline constexpr std::chrono::milliseconds kMcpProbeDeadline{5000};
// Redirects followed from "/" before the probe gives up on a server.
inline constexpr long kMcpProbeMaxRedirects = 5;

// The HTTP client shared by the probes of one "session/new".
class McpProbeClient {
 public:
  static base::Result<std::shared_ptr<McpProbeClient>> create(std::chrono::milliseconds deadline = kMcpProbeDeadline);
  ~McpProbeClient();
  McpProbeClient(const McpProbeClient&) = delete;
  McpProbeClient& operator=(const McpProbeClient&) = delete;

  std::chrono::milliseconds deadline() const { return deadline_; }
  void* multi_handle() const { return multi_; }  // CURLM*, kept opaque to spare includers curl.h

 private:
  McpProbeClient(void* multi, std::chrono::milliseconds deadline) : multi_(multi), deadline_(deadline) {}
  void* multi_;
  std::chrono::milliseconds deadline_;
};

// What the probe found for one entry.
struct McpProbeVerdict {
  bool passes = false;
  std::string reason;  // why the entry is dropped; empty when it passes
};

// Probes all entries at once; one verdict per entry, in the entries' order. Logs nothing.
std::vector<McpProbeVerdict> mcp_probe_verdicts(const std::vector<nlohmann::json>& servers, McpProbeClient& client);

// The probe of one entry: the entry itself when it passes, nothing when it is dropped.
std::optional<nlohmann::json> probe_mcp_server_url(nlohmann::json server, McpProbeClient& client);

// The entries that passed, in the order given; every dropped one is logged with its name and why.
std::vector<nlohmann::json> probe_mcp_servers(std::vector<nlohmann::json> servers, McpProbeClient& client);

// The step of "session/new": a client of its own and the probes, run off the caller's thread (they
// block for up to the deadline); the caller's executor is free meanwhile. A list without HTTP
// entries comes back at once. Should no client be made, the list passes unprobed, with a warning.
boost::asio::awaitable<std::vector<nlohmann::json>> probe_new_session_mcp_servers(std::vector<nlohmann::json> servers);

}  // namespace quarn_server
