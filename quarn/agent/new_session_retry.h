// The attempts of `service_new_session`.
//
// session/new creates a session in the agent every time it gets through, so an attempt is only
// repeated when its error shows that the request never reached the agent (the agent service could
// not take or answer the command). Any other failure, a time-out included, ends the command with
// its own text: a second attempt after a time-out could leave two sessions behind. Errors that
// mark authentication failures, bad parameters, unknown methods and parse errors are named in the
// log as such.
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
// Whether the text shows that the request never reached the agent, so that trying again cannot
// create a second session.
bool never_reached_agent(std::string_view error_text);

// Runs `attempt` up to kMaxNewSessionAttempts times, `delay` apart, while its errors show that the
// request never got through; then fails with "Failed after 3 attempts: <last error>". Logs each
// attempt under the instance id.
boost::asio::awaitable<base::Result<nlohmann::json>> run_new_session_attempts(
    std::function<boost::asio::awaitable<base::Result<nlohmann::json>>()> attempt, std::string instance_id,
    std::chrono::milliseconds delay = kNewSessionRetryDelay);

}  // namespace quarn::agent
