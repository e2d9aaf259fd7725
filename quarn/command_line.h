// What the program makes of its command line: addresses and existing files to hand to the web
// UI's preview browser at start, links of the program's own scheme, and how arguments are shown
// in logs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The addresses for "open-browser-url", in argument order: every argument after the program path
// that does not begin with "-" and is either an "http://"/"https://" address (kept as it is) or an
// existing file or folder (its canonical path as a file URL). Relative paths resolve against the
// working folder; missing ones are skipped with a warning.
std::vector<std::string> preview_urls_from_arguments(const std::vector<std::string>& args);

// "file://" + the percent-encoded absolute path ("file:///home/a%20b.txt").
std::string file_url(const std::filesystem::path& absolute);

// True for a link of the program's scheme: at least 8 bytes, beginning with "quarn://".
bool is_deep_link(std::string_view arg);

// A deep link without its query and fragment, which may carry tokens; anything else unchanged.
std::string redact_deep_link(std::string_view arg);

// The list in debug form, ["a", "b"], with deep links redacted.
std::string debug_argument_list(const std::vector<std::string>& args);

}  // namespace quarn
