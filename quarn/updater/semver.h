// Semantic Versioning 2.0.0 versions: parsing and precedence, for the update service's version
// texts before they are compared or name a file.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers, empty for a release
  std::string build;             // the text after '+', empty when there is none

  // Strict parse of the whole text: numbers without leading zeros, identifiers of [0-9A-Za-z-],
  // numeric pre-release identifiers without leading zeros. Nothing for anything else.
  static std::optional<SemVer> parse(std::string_view text);

  std::string to_string() const;

  // Equal only when every part, build metadata included, is equal.
  friend bool operator==(const SemVer&, const SemVer&) = default;
  // Precedence by the standard (major, minor, patch, then pre-release, a release above its
  // pre-releases), build metadata compared as text as the last key.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

}  // namespace quarn::updater
