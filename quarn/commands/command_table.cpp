#include "quarn/commands/command_table.h"

#include <array>

#include "quarn/workspace/file_commands.h"
#include "quarn/workspace/workspace_commands.h"

namespace commands {
namespace {

// One row per command whose handler exists. Keys are the camelCase JSON keys, in the order the
// handler takes them; injected parameters take no key.
constexpr std::array kCommands{
    // Files and folders.
    async_command<&workspace::file_exists>("file_exists", "path"),
    async_command<&workspace::read_file>("read_file", "filePath"),
    async_command<&workspace::write_file>("write_file", "filePath", "content"),
    async_command<&workspace::get_file_metadata>("get_file_metadata", "filePath"),
    async_command<&workspace::delete_file>("delete_file", "filePath"),
    async_command<&workspace::delete_directory>("delete_directory", "dirPath"),
    async_command<&workspace::create_directory>("create_directory", "dirPath"),
    async_command<&workspace::read_directory_async>("read_directory_async", "dirPath"),
    sync_command<&workspace::read_file_as_base64>("read_file_as_base64", "filePath"),
    sync_command<&workspace::read_directory>("read_directory", "dirPath"),
    // Dialogs, workspace and last project.
    sync_command<&workspace::open_folder_dialog>("open_folder_dialog"),
    sync_command<&workspace::open_file_dialog>("open_file_dialog"),
    sync_command<&workspace::show_message_dialog>("show_message_dialog", "title", "message", "dialogType"),
    sync_command<&workspace::get_current_workspace>("get_current_workspace"),
    sync_command<&workspace::save_last_project>("save_last_project", "workspace"),
    sync_command<&workspace::get_last_project>("get_last_project"),
};

constexpr bool names_unique() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  return true;
}
static_assert(names_unique(), "two rows with one name");

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace commands
