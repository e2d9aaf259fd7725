/*
 * Runs one blocking HTTP GET per call through libcurl. new_client makes a handle with the common
 * limits and redirect rules, the calling function adds its body sink and error buffer, and perform
 * runs the transfer and yields a status or a transport error. A text body grows in a string, while
 * a download passes block by block through a SHA-256 state and into a file.
 */
#include "quarn-server/agent_descriptors/http_fetch.h"

#include <curl/curl.h>
#include <sodium.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace quarn_server {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The first transfer sets up both libraries while other threads wait in call_once, so no handle is
// made and no digest started before both are ready.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();  // SHA-256 below needs it; nothing sensible without it
  });
}

std::expected<std::unique_ptr<CURL, CurlDeleter>, HttpError> new_client(const std::string& url,
                                                                       std::string_view user_agent) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpFailure::CreateClient, "curl_easy_init failed"});
  std::string agent(user_agent);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of hanging an instance start: under 1 KiB/s for a minute.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  // The first address and redirect targets are both held to these schemes, so a redirect cannot
  // switch to another protocol such as ftp.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return curl;
}

// A finished transfer succeeds here whatever its status: a 404 comes back as the value 404, which
// the caller must check. The buffer must start zeroed, since an empty one means libcurl left no
// detail and the general text for the code is used.
std::expected<long, HttpError> perform(CURL* curl, char* error_buffer) {
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return std::unexpected(HttpError{HttpFailure::Transport, std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t append_text(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct FileSink {
  std::FILE* file;
  crypto_hash_sha256_state hash;
};

// Returning less than n makes libcurl stop with a write error. A full disk thus ends as a
// Transport failure, and the digest, which has already taken in the whole block, is not handed
// out.
size_t write_file(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t n = size * count;
  crypto_hash_sha256_update(&sink->hash, reinterpret_cast<const unsigned char*>(data), n);
  return std::fwrite(data, 1, n, sink->file);
}

}  // namespace

std::expected<HttpTextResponse, HttpError> http_get_text(const std::string& url, std::string_view user_agent,
                                                         std::chrono::seconds total_limit) {
  auto curl = new_client(url, user_agent);
  if (!curl) return std::unexpected(curl.error());
  HttpTextResponse out;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl->get(), CURLOPT_ERRORBUFFER, error_buffer);
  // Bounds the whole transfer; the download below has no such bound and may run as long as it
  // stays above the low-speed limit.
  curl_easy_setopt(curl->get(), CURLOPT_TIMEOUT, static_cast<long>(total_limit.count()));
  curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, append_text);
  curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &out.body);
  auto status = perform(curl->get(), error_buffer);
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  return out;
}

std::expected<HttpFileResponse, HttpError> http_get_to_file(const std::string& url, std::string_view user_agent,
                                                            const std::filesystem::path& file) {
  auto curl = new_client(url, user_agent);
  if (!curl) return std::unexpected(curl.error());
  FileSink sink{std::fopen(file.c_str(), "wb"), {}};
  if (sink.file == nullptr) {
    return std::unexpected(HttpError{HttpFailure::Transport, fmt::format("cannot write {}", file.string())});
  }
  crypto_hash_sha256_init(&sink.hash);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl->get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &sink);
  auto status = perform(curl->get(), error_buffer);
  // Closed before either result is looked at, so a failed transfer does not leak the file. fclose
  // also writes out buffered data, so a full disk may first show here.
  bool closed = std::fclose(sink.file) == 0;
  if (!status) return std::unexpected(status.error());
  if (!closed) return std::unexpected(HttpError{HttpFailure::Transport, fmt::format("cannot write {}", file.string())});
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sink.hash, digest);
  HttpFileResponse out;
  out.status = *status;
  static constexpr char kHex[] = "0123456789abcdef";
  // High four bits first: byte 0xa7 gives 'a' (10), then '7', and 32 bytes become 64 characters.
  for (unsigned char b : digest) {
    out.sha256_hex.push_back(kHex[b >> 4]);
    out.sha256_hex.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string status_text(long status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace quarn_server
