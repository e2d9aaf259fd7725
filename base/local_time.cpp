#include "base/local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace base {

std::string format_local_time(std::chrono::system_clock::time_point when) {
  // Floor, not truncate: an instant just before the epoch belongs to the second before it.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char date[32];
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  // Offsets of whole minutes only are shown; zones with second offsets (historic local mean time)
  // lose the seconds, as %:z does.
  const long offset = tm.tm_gmtoff;
  const long magnitude = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", std::string_view(date, n), offset < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

}  // namespace base
