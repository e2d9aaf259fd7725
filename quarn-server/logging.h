// The sidecar's one log. Every record is a single line
//   "[<local time> <LEVEL> <file>:<line>] <message>"
// written to standard error and, in debug mode, also appended to `<data>/logs/<start>.stderr.log`.
// The desktop program pipes our standard error, so error records always reach it; the lower
// levels are only written in debug mode. Records name their source location, not their target:
// the target only picks the logger (`target_logger`), which shares the one set of outputs.
//
// Thread-safety: set-up happens once on the main thread before anything logs; afterwards records
// may come from any thread and each output writes whole lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include "base/error.h"

namespace quarn_server {

// The line format above, as an spdlog formatter (the time is the local time when formatted).
std::unique_ptr<spdlog::formatter> make_sidecar_formatter();

struct SidecarLogger {
  std::shared_ptr<spdlog::logger> logger;
  std::filesystem::path log_file;  // empty outside debug mode
};

// Builds the logger without installing it: standard error first, then in debug mode the log file,
// whose folder is created (with missing parents) and which is opened for appending. Fails when
// the folder or the file cannot be made.
base::Result<SidecarLogger> make_sidecar_logger(bool debug, const std::filesystem::path& data_dir,
                                                std::uint64_t start_time);

// Start-up's step: builds the logger, announces the log file on standard error ("Logging stderr to
// <path>") and installs it as the process-wide logger. A second call, or a failure to build, is an
// error the caller treats as unrecoverable.
base::Status install_sidecar_logging(bool debug, const std::filesystem::path& data_dir,
                                     std::uint64_t start_time);

// The logger of one target (such as "quarn_server::agent_descriptors::node_package"), sharing the
// installed outputs and level. Log through the SPDLOG_LOGGER_* macros so records carry their
// source location.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// The debug files of the logs folder can hold what crossed the wire: they are readable by their
// owner only. Creates `path` with mode 0600 (an existing file keeps its content, or is emptied
// when `truncate` is set, and loses any wider mode); a symbolic link is refused.
base::Status create_private_file(const std::filesystem::path& path, bool truncate);

// How many sidecar starts keep their debug files.
inline constexpr std::size_t kKeptLogStarts = 5;

// Removes the debug files of all but the `keep` latest starts from `logs_dir`: the sidecar's log
// "<start>.stderr.log", the traffic traces "<start>.jsonl" and "<start>-<n>.jsonl" and the agents'
// "<start>.agent-<id>.stderr.log". Other files are left alone. Returns how many files went.
std::size_t prune_debug_logs(const std::filesystem::path& logs_dir, std::size_t keep);

}  // namespace quarn_server
