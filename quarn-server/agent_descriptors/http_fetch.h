// The two HTTP transfers of release installs: a small text body (the release record) and a
// download streamed into a file while its SHA-256 digest is computed. Blocking calls (libcurl's
// easy interface); run them on a blocking-work pool, never on an event-loop thread.
//
// Every call makes a new client with the "User-Agent" it is given and no other header of ours;
// redirects are followed. Proxies come from the usual environment variables.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn_server {

struct HttpTextResponse {
  long status = 0;
  std::string body;
};

struct HttpFileResponse {
  long status = 0;
  std::string sha256_hex;  // digest of the bytes written, lower-case hex
};

// Error messages name the stage: "create: <text>" when the client cannot be made, otherwise the
// transport's own text.
enum class HttpFailure { CreateClient, Transport };
struct HttpError {
  HttpFailure kind;
  std::string text;
};

std::expected<HttpTextResponse, HttpError> http_get_text(const std::string& url, std::string_view user_agent,
                                                         std::chrono::seconds total_limit);

// Writes the body to `file` (created or truncated) whatever the status; the caller removes it
// when it does not want it.
std::expected<HttpFileResponse, HttpError> http_get_to_file(const std::string& url, std::string_view user_agent,
                                                            const std::filesystem::path& file);

// "403 Forbidden": the status and its standard reason phrase.
std::string status_text(long status);

}  // namespace quarn_server
