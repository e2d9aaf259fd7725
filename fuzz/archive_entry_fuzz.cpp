// The entry-name check of agent archives on any name (a C string, as the archive library hands it
// over): an accepted name is a relative path of plain components that stays inside the destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn-server/agent_descriptors/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  name = name.substr(0, name.find('\0'));
  auto path = quarn_server::safe_entry_path(name);
  if (!path) {
    if (path.error().empty()) std::abort();
    return 0;
  }
  if (path->has_root_path() || path->is_absolute()) std::abort();
  for (const auto& part : *path) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
        s.find('\\') != std::string::npos) {
      std::abort();
    }
  }
  const std::filesystem::path root("/destination");
  const auto joined = (root / *path).lexically_normal();
  const auto inside = joined.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") std::abort();
  return 0;
}
