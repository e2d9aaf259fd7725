// Local wall-clock time as the log lines show it: "2026-12-15 20:15:12+01:00". The offset is the
// one in force at that instant in the process's time zone (TZ honoured), so lines written across
// a daylight-saving change stay unambiguous.
#pragma once

#include <chrono>
#include <string>

namespace base {

// "%Y-%m-%d %H:%M:%S%:z": seconds precision (fractions dropped), offset with a colon.
std::string format_local_time(std::chrono::system_clock::time_point when);

}  // namespace base
