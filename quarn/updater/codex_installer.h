// Installing the codex-acp agent from the archives shipped in the program's resources, at every
// start before the agent service starts.
//
// The archive folder holds "codex-acp-<version>-x86_64-unknown-linux-gnu.zip" files; the highest
// version (numeric parts, newest file among equals) is unpacked into
// ~/.quarn/agents/codex/v<version>/codex-acp, the layout in which the sidecar's codex agent keeps
// its releases. The unpack goes to a fresh hidden folder beside the version folder and is renamed
// into place only once the binary is there (with its exec bit), so a failed unpack leaves no
// half-written binary behind. Afterwards only version folders older than the one installed are
// removed: a newer release that the sidecar fetched itself stays.
//
// Entry names are made safe rather than refused: cut at the first NUL, '\' read as '/', and every
// root, drive prefix, "." and ".." component dropped, so every entry lands inside the folder.
// Entries that are neither files nor folders (links, devices) are skipped. Encrypted entries fail.
//
// Log target: tarvel_lib::codex_installer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quarn::updater {

inline constexpr std::string_view kCodexPlatform = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kCodexBinary = "codex-acp";

// Installs the newest shipped version and returns the binary's path. `archive_parent` is the
// folder that holds the "codex-acp" archive folder; `home` the user's home folder.
base::Result<std::filesystem::path> install_codex_acp(const std::filesystem::path& archive_parent,
                                                      const std::filesystem::path& home);

// (archive path, version with a leading 'v').
base::Result<std::pair<std::filesystem::path, std::string>> find_codex_archive(
    const std::filesystem::path& archive_parent, std::string_view platform);

// Whether version `a` sorts before `b`: higher numeric parts first ('v's dropped, parts that are
// not plain numbers count 0), later modification time first among equals.
struct CodexArchive {
  std::filesystem::path path;
  std::string version;
  std::filesystem::file_time_type modified;
};
bool compare_codex_archive_versions(const CodexArchive& a, const CodexArchive& b);

// Unpacks the ZIP `archive` into the existing folder `target`.
base::Status extract_codex_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// The entry name as a relative path inside the target; empty when nothing remains.
std::filesystem::path safe_codex_entry_name(std::string_view name);

// Removes the version folders in `base` that are older than `keep`, and unpack folders that an
// interrupted start left behind.
base::Status remove_old_codex_versions(const std::filesystem::path& base, const std::string& keep);

}  // namespace quarn::updater
