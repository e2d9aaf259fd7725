/*
 * Turns start arguments into addresses for the preview browser and renders arguments for the log.
 * Each argument passes the option, web address and existing path tests in that order, and the
 * first match decides. The argument list is logged through redact_deep_link, which keeps a deep
 * link's query and fragment out of it.
 */
#include "quarn/command_line.h"

#include <fmt/core.h>

#include "quarn/framework/log.h"
#include "quarn/framework/paths.h"
#include "quarn/logging.h"

namespace quarn {

namespace log = framework::log;

std::string file_url(const std::filesystem::path& absolute) { return framework::file_url(absolute); }

std::vector<std::string> preview_urls_from_arguments(const std::vector<std::string>& args) {
  log::info(kLibTarget, "[INIT] Command line arguments: {}", debug_argument_list(args));
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg.front() == '-') continue;
    if (arg.starts_with("http://") || arg.starts_with("https://")) {
      log::info(kLibTarget, "[INIT] Detected URL: {}", arg);
      urls.push_back(arg);
      continue;
    }
    std::error_code ec;
    const std::filesystem::path p(arg);
    if (arg.empty() || !std::filesystem::exists(p, ec)) {
      log::warn(kLibTarget, "[INIT] File does not exist: {}", redact_deep_link(arg));
      continue;
    }
    log::info(kLibTarget, "[INIT] Detected local file: {}", arg);
    // Falls back step by step, to the absolute path and then the path as given, so a file that
    // exists still yields an address when resolving fails.
    auto canonical = std::filesystem::canonical(p, ec);
    if (ec) canonical = std::filesystem::absolute(p, ec);
    if (ec) canonical = p;
    urls.push_back(file_url(canonical));
  }
  return urls;
}

bool is_deep_link(std::string_view arg) { return arg.size() >= 8 && arg.starts_with("quarn://"); }

std::string redact_deep_link(std::string_view arg) {
  if (!is_deep_link(arg)) return std::string(arg);
  const auto cut = arg.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(arg);
  return std::string(arg.substr(0, cut)) + "?…";
}

std::string debug_argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", redact_deep_link(args[i]));
  }
  return out + "]";
}

}  // namespace quarn
