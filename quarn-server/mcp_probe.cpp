#include "quarn-server/mcp_probe.h"

#include <curl/curl.h>

#include <charconv>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking_pool.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace {

using nlohmann::json;

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_http_entry(const json& server) {
  if (!server.is_object()) return false;
  auto type = server.find("type");
  return type != server.end() && type->is_string() && type->get_ref<const std::string&>() == "http";
}

std::string entry_name(const json& server) {
  if (server.is_object()) {
    auto name = server.find("name");
    if (name != server.end() && name->is_string()) return name->get<std::string>();
  }
  return "(unnamed)";
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct ProbeTarget {
  std::string url;
  bool https = false;
};

// The URL to probe: the entry's URL with the path "/" and neither query nor fragment, or why
// there is none.
base::Result<ProbeTarget> probe_url(const json& server) {
  auto url = server.find("url");
  if (url == server.end() || !url->is_string()) return base::fail("the entry has no url");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return base::fail("out of memory");
  // Only schemes the client serves parse; a URL without a host does not parse either.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url->get_ref<const std::string&>().c_str(), 0);
      rc != CURLUE_OK) {
    return base::fail(fmt::format("its url does not parse ({})", curl_url_strerror(rc)));
  }
  curl_url_set(parsed.get(), CURLUPART_PATH, "/", 0);
  curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return base::fail(fmt::format("its url does not parse ({})", curl_url_strerror(rc)));
  }
  ProbeTarget out{text};
  curl_free(text);
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out.https = std::string_view(scheme) == "https";
    curl_free(scheme);
  }
  return out;
}

// One HTTP probe in flight.
struct Probe {
  std::size_t index = 0;  // into the verdicts
  std::unique_ptr<CURL, EasyDeleter> easy;
  long status = 0;          // of the latest status line
  bool location = false;    // the latest head names a Location
  bool head_done = false;   // a final (not 1xx, not a redirect followed) response head has arrived
  bool finished = false;
  char error[CURL_ERROR_SIZE] = {};
};

// The statuses libcurl follows when the head names a Location.
bool followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Watches the response heads go by and ends the transfer once the first final one is complete:
// the status is all the probe needs, so the body is never read (a server may well hold it open).
// An interim head (1xx) and a redirect that libcurl follows are let through; libcurl skips the
// body of a redirect it follows.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* probe = static_cast<Probe*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
    }
    probe->status = code;
    probe->location = false;
  } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
    std::string name(line.substr(0, 9));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name == "location:") probe->location = true;
  } else if (line == "\r\n" || line == "\n") {
    if (probe->status >= 100 && probe->status < 200) return n;
    if (followed_redirect(probe->status) && probe->location) return n;
    probe->head_done = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR), which is how it is meant to end
  }
  return n;
}

std::size_t on_body(char*, std::size_t, std::size_t, void*) { return 0; }

// 2xx, and 4xx: a streamable-HTTP server serves POST elsewhere and wants the headers kept back.
// A redirect is judged by the status it leads to; one that is not followed is no answer.
bool accepted_status(long status) { return (status >= 200 && status <= 299) || (status >= 400 && status <= 499); }

McpProbeVerdict verdict_of(const Probe& probe, CURLcode result, std::chrono::milliseconds deadline) {
  if (probe.head_done) {
    if (accepted_status(probe.status)) return {true, {}};
    return {false, fmt::format("GET / was answered with status {}", probe.status)};
  }
  if (result == CURLE_OK) {
    // A response without any head the callback could see (HTTP/0.9, say): ask libcurl.
    long status = 0;
    curl_easy_getinfo(probe.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (accepted_status(status)) return {true, {}};
    return {false, fmt::format("GET / was answered with status {}", status)};
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return {false, fmt::format("no answer within {} ms", deadline.count())};
  }
  const char* text = probe.error[0] != '\0' ? probe.error : curl_easy_strerror(result);
  return {false, fmt::format("the request failed: {}", text)};
}

base::Result<std::unique_ptr<Probe>> start_probe(const json& server, std::size_t index, std::chrono::milliseconds deadline) {
  auto url = probe_url(server);
  if (!url) return base::fail(std::move(url.error()));
  auto probe = std::make_unique<Probe>();
  probe->index = index;
  probe->easy.reset(curl_easy_init());
  CURL* easy = probe->easy.get();
  if (!easy) return base::fail("no HTTP request could be made");
  curl_easy_setopt(easy, CURLOPT_URL, url->url.c_str());  // copied by libcurl
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // Only HTTP(S) is an HTTP server's probe. Redirects are followed, a few, to the same scheme or
  // to https (never from https down to http), all within the one deadline; the final status
  // decides. A loop ends in "too many redirects".
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMcpProbeMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, url->https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, probe.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, probe->error);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, probe.get());
  return probe;
}

}  // namespace

base::Result<std::shared_ptr<McpProbeClient>> McpProbeClient::create(std::chrono::milliseconds deadline) {
  curl_global_once();
  CURLM* multi = curl_multi_init();
  if (!multi) return base::fail("the HTTP client could not be created");
  return std::shared_ptr<McpProbeClient>(new McpProbeClient(multi, deadline));
}

McpProbeClient::~McpProbeClient() { curl_multi_cleanup(static_cast<CURLM*>(multi_)); }

std::vector<McpProbeVerdict> mcp_probe_verdicts(const std::vector<json>& servers, McpProbeClient& client) {
  std::vector<McpProbeVerdict> verdicts(servers.size());
  std::vector<std::unique_ptr<Probe>> probes;
  auto* multi = static_cast<CURLM*>(client.multi_handle());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!is_http_entry(servers[i])) {
      verdicts[i].passes = true;  // SSE and stdio servers are the agent's to reach
      continue;
    }
    auto probe = start_probe(servers[i], i, client.deadline());
    if (!probe) {
      verdicts[i].reason = std::move(probe.error().message);
      continue;
    }
    if (CURLMcode rc = curl_multi_add_handle(multi, (*probe)->easy.get()); rc != CURLM_OK) {
      verdicts[i].reason = fmt::format("the request failed: {}", curl_multi_strerror(rc));
      continue;
    }
    probes.push_back(std::move(*probe));
  }

  // Every transfer has its own deadline, all started together, so this ends within about one.
  std::size_t open = probes.size();
  while (open > 0) {
    int running = 0;
    if (CURLMcode rc = curl_multi_perform(multi, &running); rc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Probe* probe = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &probe);
      if (!probe || probe->finished) continue;
      probe->finished = true;
      verdicts[probe->index] = verdict_of(*probe, msg->data.result, client.deadline());
      --open;
    }
    if (open == 0 || running == 0) break;
    if (CURLMcode rc = curl_multi_poll(multi, nullptr, 0, 100, nullptr); rc != CURLM_OK) break;
  }
  for (auto& probe : probes) {
    curl_multi_remove_handle(multi, probe->easy.get());
    if (!probe->finished) verdicts[probe->index].reason = "the probe could not be completed";
  }
  return verdicts;
}

std::optional<json> probe_mcp_server_url(json server, McpProbeClient& client) {
  std::vector<json> one;
  one.push_back(std::move(server));
  auto kept = probe_mcp_servers(std::move(one), client);
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

std::vector<json> probe_mcp_servers(std::vector<json> servers, McpProbeClient& client) {
  const auto verdicts = mcp_probe_verdicts(servers, client);
  std::vector<json> kept;
  kept.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (verdicts[i].passes) {
      kept.push_back(std::move(servers[i]));
    } else {
      SPDLOG_LOGGER_WARN(target_logger("quarn_server"), "[quarn-acp] MCP server {} left out of the new session: {}",
                         entry_name(servers[i]), verdicts[i].reason);
    }
  }
  return kept;
}

boost::asio::awaitable<std::vector<json>> probe_new_session_mcp_servers(std::vector<json> servers) {
  bool any_http = false;
  for (const auto& server : servers) any_http = any_http || is_http_entry(server);
  if (!any_http) co_return servers;
  // Left to the process's end, like the hub's other runtimes: a probe may still be running then.
  static base::BlockingPool& pool = *new base::BlockingPool(4);
  // A named function object: g++ 12 mishandles a lambda temporary written inside co_await.
  auto probe_all = [list = std::move(servers)]() mutable {
    auto client = McpProbeClient::create();
    if (!client) {
      SPDLOG_LOGGER_WARN(target_logger("quarn_server"), "[quarn-acp] MCP servers passed on unprobed: {}",
                         client.error().message);
      return std::move(list);
    }
    return probe_mcp_servers(std::move(list), **client);
  };
  auto kept = co_await pool.run(std::move(probe_all));
  co_return kept;
}

}  // namespace quarn_server
