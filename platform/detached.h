// Hand-offs to the desktop: programs started and left to run on their own (a file manager, a
// terminal emulator, the opener of a file), never waited for.
//
// start_detached() runs the program in a session of its own, so it outlives us and no signal of
// our terminal or process group reaches it, with our environment and no descriptor of ours but the
// standard streams, which go to /dev/null. It returns once the program has been executed (or has
// failed to be); its process is reaped at once through an intermediate child, so no zombie stays.
//
// Thread safety: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// argv[0] is looked up on PATH when it holds no '/'. Fails with the system's reason
// ("<program>: No such file or directory") when the program cannot be started.
base::Status start_detached(const std::vector<std::string>& argv,
                            const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The path of the program `name` on PATH (or `name` itself when it holds a '/' and can be run).
std::optional<std::string> find_program(const std::string& name);

}  // namespace platform
