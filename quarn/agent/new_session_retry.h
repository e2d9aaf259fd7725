// The attempts of `service_new_session`.
//
// A new session is asked for up to three times, 500 ms apart, each attempt a complete request of
// its own. A failure whose text carries one of the fixed markers of authentication failures, bad
// parameters, unknown methods and parse errors ends the command at once with that text: asking
// again cannot change the answer. Every other failure (a time-out, an agent that is still
// starting, a service that is gone) is tried again, and after the last attempt the command fails
// with "Failed after 3 attempts: " and the last error's text.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quarn::agent {

inline constexpr int kMaxNewSessionAttempts = 3;
inline constexpr std::chrono::milliseconds kNewSessionRetryDelay{500};

inline constexpr std::array<std::string_view, 11> kNonRetryableErrorTexts{
    "Authentication required", "auth_required",   "authentication_error", "401 Unauthorized",
    "Invalid bearer token",    "身份验证失败",    "Invalid params",       "invalid_params",
    "Method not found",        "method_not_found", "Parse error",
};

// Whether the text carries one of kNonRetryableErrorTexts (case-sensitive substring).
bool is_non_retryable_error(std::string_view error_text);

// Runs `attempt` up to kMaxNewSessionAttempts times, `delay` apart, until it succeeds or fails
// with a non-retryable error; then fails with "Failed after 3 attempts: <last error>". Logs each
// attempt under the instance id.
boost::asio::awaitable<base::Result<nlohmann::json>> run_new_session_attempts(
    std::function<boost::asio::awaitable<base::Result<nlohmann::json>>()> attempt, std::string instance_id,
    std::chrono::milliseconds delay = kNewSessionRetryDelay);

}  // namespace quarn::agent
