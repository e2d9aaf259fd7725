// The loggers of the model proxy's targets ("quarn_server" for the server task,
// "model_proxy::subscription" for the traffic log): clones of the process-wide logger under the
// target's name, so they share its outputs, format and level.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace model_proxy {

std::shared_ptr<spdlog::logger> proxy_logger(std::string_view target);

}  // namespace model_proxy
