/*
 * Builds the table of commands at compile time and serves it in two ways: as a whole through
 * command_table, or one row at a time through find_command. Each row binds a name to an adapter
 * instantiated for its handler, so a caller looks a name up and then calls the row's run with the
 * row itself and the invocation. Rows inside a QUARN_HAS_ block are present only in builds that
 * define that macro; elsewhere their names are simply not found. The compiler checks that names
 * are unique and that each row has the right number of keys, but not the spelling or order of the
 * keys.
 */
#include "quarn/commands/command_table.h"

#include <array>

#include "quarn/backup/backup_command.h"
#include "quarn/servers/loopback_servers.h"
#include "quarn/servers/mcp_detector.h"
#include "quarn/servers/page_commands.h"
#include "quarn/terminal/terminal_commands.h"
#include "quarn/workspace/desktop_commands.h"
#include "quarn/workspace/file_commands.h"
#include "quarn/workspace/output_styles.h"
#include "quarn/workspace/workspace_commands.h"
#if defined(QUARN_HAS_GIT)
#include "quarn/git/git_commands.h"
#include "quarn/git/git_installer.h"
#endif
#if defined(QUARN_HAS_CHANGE_TRACKING)
#include "quarn/tracking/acp_watcher_commands.h"
#include "quarn/tracking/edits_commands.h"
#include "quarn/tracking/file_watcher_commands.h"
#endif
#if defined(QUARN_HAS_UPDATER)
#include "quarn/updater/update_commands.h"
#endif
#if defined(QUARN_HAS_AGENT_COMMANDS)
#include "quarn/agent/permission_commands.h"
#include "quarn/agent/session_commands.h"
#endif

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
    async_command<&workspace::get_file_stamp>("get_file_stamp", "filePath"),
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
    // Integrated terminals.
    sync_command<&quarn::terminal::pty_create_terminal>("pty_create_terminal", "terminalId", "cwd", "rows", "cols"),
    sync_command<&quarn::terminal::pty_write_to_terminal>("pty_write_to_terminal", "terminalId", "data"),
    sync_command<&quarn::terminal::pty_resize_terminal>("pty_resize_terminal", "terminalId", "rows", "cols"),
    sync_command<&quarn::terminal::pty_close_terminal>("pty_close_terminal", "terminalId"),
    sync_command<&quarn::terminal::pty_ack_output>("pty_ack_output", "terminalId", "chars"),
    // Output styles and configuration files.
    sync_command<&workspace::get_custom_config_files>("get_custom_config_files"),
    sync_command<&workspace::copy_sample_output_styles>("copy_sample_output_styles"),
    sync_command<&workspace::get_output_styles_from_home>("get_output_styles_from_home"),
    sync_command<&workspace::save_output_style>("save_output_style", "filename", "content"),
    sync_command<&workspace::delete_output_style>("delete_output_style", "filename"),
    // Desktop hand-offs, programs, clipboard and windows.
    sync_command<&workspace::open_in_finder>("open_in_finder", "path"),
    sync_command<&workspace::reveal_file_in_folder>("reveal_file_in_folder", "filePath"),
    sync_command<&workspace::open_in_terminal>("open_in_terminal", "path"),
    sync_command<&workspace::local_page_address>("local_page_address", "filePath"),
    async_command<&workspace::exec_command>("exec_command", "command", "args", "cwd"),
    sync_command<&workspace::get_clipboard_files>("get_clipboard_files"),
    sync_command<&workspace::get_clipboard_image>("get_clipboard_image"),
    sync_command<&workspace::get_clipboard_text>("get_clipboard_text"),
    sync_command<&workspace::register_window_close_handler>("register_window_close_handler", "windowLabel"),
    // Loopback servers, page fetches and the MCP server probe.
    async_command<&quarn::servers::get_mcp_server_port>("get_mcp_server_port"),
    async_command<&quarn::servers::get_builtin_mcp_server>("get_builtin_mcp_server"),
    async_command<&quarn::servers::fetch_page_title>("fetch_page_title", "url"),
    async_command<&quarn::servers::take_snapshot>("take_snapshot", "url"),
    async_command<&quarn::servers::test_mcp_http_server>("test_mcp_http_server", "config"),
    // File change tracking.
    async_command<&quarn::backup::create_file_backup>("create_file_backup", "filePath", "workspacePath", "sessionId",
                                                      "toolCallId", "isNewFile"),
#if defined(QUARN_HAS_CHANGE_TRACKING)
    async_command<&quarn::tracking::start_file_watchers>("start_file_watchers", "sessionId", "workspacePath",
                                                         "agentId"),
    async_command<&quarn::tracking::start_acp_file_watcher>("start_acp_file_watcher", "sessionId", "workspacePath"),
    async_command<&quarn::tracking::stop_acp_file_watcher>("stop_acp_file_watcher", "sessionId"),
    async_command<&quarn::tracking::get_active_acp_watcher_count>("get_active_acp_watcher_count"),
    async_command<&quarn::tracking::process_acp_tool_call_update>("process_acp_tool_call_update", "toolCallId",
                                                                  "status"),
#endif
#if defined(QUARN_HAS_CHANGE_TRACKING)
    // The operating-system watcher, both watchers of a session, and the edit sessions store.
    async_command<&quarn::tracking::start_file_watcher>("start_file_watcher", "sessionId", "workspacePath"),
    async_command<&quarn::tracking::stop_file_watcher>("stop_file_watcher", "sessionId"),
    sync_command<&quarn::tracking::stop_file_watchers>("stop_file_watchers", "sessionId"),
    sync_command<&quarn::tracking::get_active_watcher_count>("get_active_watcher_count"),
    sync_command<&quarn::tracking::should_use_file_watcher>("should_use_file_watcher", "agentId"),
    async_command<&quarn::tracking::get_session_edits>("get_session_edits", "sessionId"),
    async_command<&quarn::tracking::get_edits_stats>("get_edits_stats"),
    async_command<&quarn::tracking::cleanup_edits_sessions>("cleanup_edits_sessions"),
    async_command<&quarn::tracking::refresh_session_edits>("refresh_session_edits", "sessionId"),
    async_command<&quarn::tracking::accept_file_edit>("accept_file_edit", "sessionId", "toolCallId"),
    async_command<&quarn::tracking::reject_file_edit>("reject_file_edit", "sessionId", "toolCallId"),
    async_command<&quarn::tracking::accept_all_edits>("accept_all_edits", "sessionId"),
    async_command<&quarn::tracking::reject_all_edits>("reject_all_edits", "sessionId"),
    async_command<&quarn::tracking::handle_file_click>("handle_file_click", "sessionId", "toolCallId", "filePath"),
#endif
#if defined(QUARN_HAS_GIT)
    // Git repositories.
    async_command<&quarn::git::git_get_commits>("git_get_commits", "repoPath", "options"),
    async_command<&quarn::git::git_get_status>("git_get_status", "repoPath"),
    async_command<&quarn::git::git_get_branches>("git_get_branches", "repoPath"),
    async_command<&quarn::git::git_stage_files>("git_stage_files", "repoPath", "paths"),
    async_command<&quarn::git::git_unstage_files>("git_unstage_files", "repoPath", "paths"),
    async_command<&quarn::git::git_create_commit>("git_create_commit", "repoPath", "message"),
    async_command<&quarn::git::git_is_repo>("git_is_repo", "repoPath"),
    async_command<&quarn::git::git_init_repo>("git_init_repo", "repoPath"),
    // Git presence and its installer.
    async_command<&quarn::git::check_git_installer_ready>("check_git_installer_ready"),
    async_command<&quarn::git::install_git>("install_git"),
#endif
#if defined(QUARN_HAS_UPDATER)
    // Updates: the generic set and the _windows set, one downloaded-update slot.
    async_command<&quarn::updater::check_for_updates>("check_for_updates"),
    async_command<&quarn::updater::download_and_install_update>("download_and_install_update"),
    async_command<&quarn::updater::download_update_background>("download_update_background"),
    async_command<&quarn::updater::get_downloaded_update_info>("get_downloaded_update_info"),
    async_command<&quarn::updater::install_downloaded_update>("install_downloaded_update"),
    async_command<&quarn::updater::check_for_updates_windows>("check_for_updates_windows"),
    async_command<&quarn::updater::download_update_background_windows>("download_update_background_windows"),
    async_command<&quarn::updater::install_downloaded_update_windows>("install_downloaded_update_windows"),
    async_command<&quarn::updater::download_and_install_update_windows>("download_and_install_update_windows"),
#endif
#if defined(QUARN_HAS_AGENT_COMMANDS)
    // Agent instances and prompts.
    async_command<&quarn::agent::service_initialize_agent>("service_initialize_agent", "agentId"),
    async_command<&quarn::agent::service_destroy_instance>("service_destroy_instance", "agentInstanceId"),
    async_command<&quarn::agent::service_get_agent_info>("service_get_agent_info", "agentInstanceId"),
    async_command<&quarn::agent::service_set_authenticate_method>("service_set_authenticate_method",
                                                                  "agentInstanceId", "methodId"),
    async_command<&quarn::agent::service_authenticate>("service_authenticate", "agentInstanceId", "methodId"),
    async_command<&quarn::agent::service_list_agents>("service_list_agents"),
    async_command<&quarn::agent::service_prompt>("service_prompt", "agentInstanceId", "sessionId",
                                                 content_blocks("prompt")),
    async_command<&quarn::agent::service_cancel>("service_cancel", "agentInstanceId", "sessionId"),
    async_command<&quarn::agent::service_set_proxy_model>("service_set_proxy_model", "agentInstanceId", "schema",
                                                          "url", "apiKey", "models"),
    // Opening sessions.
    async_command<&quarn::agent::service_new_session>("service_new_session", "agentInstanceId", "agentId",
                                                      "projectPath", "mcpServers", "env"),
    async_command<&quarn::agent::service_load_session>("service_load_session", "agentInstanceId", "agentId",
                                                       "sessionId", "claudeSessionId", "projectPath", "env"),
    // Session modes, model and MCP servers.
    async_command<&quarn::agent::service_get_session_modes>("service_get_session_modes", "sessionId"),
    async_command<&quarn::agent::get_session_modes>("get_session_modes", "sessionId"),
    async_command<&quarn::agent::service_set_session_mode>("service_set_session_mode", "sessionId", "modeId"),
    async_command<&quarn::agent::service_set_session_model>("service_set_session_model", "sessionId", "modelId"),
    async_command<&quarn::agent::service_update_session_mcp_servers>("service_update_session_mcp_servers",
                                                                     "sessionId", "action", "servers"),
    async_command<&quarn::agent::set_session_mode>("set_session_mode", "sessionId", "modeId"),
    // Past sessions.
    async_command<&quarn::agent::service_list_sessions_all>("service_list_sessions_all"),
    async_command<&quarn::agent::service_list_sessions_for_project>("service_list_sessions_for_project",
                                                                    "projectPath", "agentType"),
    async_command<&quarn::agent::service_claude_load_session_history>("service_claude_load_session_history",
                                                                      "sessionId", "projectId"),
    async_command<&quarn::agent::service_remove_session>("service_remove_session", "sessionId"),
    async_command<&quarn::agent::service_revert_to_message>("service_revert_to_message", "sessionId",
                                                            "claudeSessionId", "cwd", "conversationIndex",
                                                            "messagePosition"),
    async_command<&quarn::agent::service_get_session_messages>("service_get_session_messages", "claudeSessionId",
                                                               "cwd"),
    // Permission answers.
    async_command<&quarn::agent::agent_permission_respond>("agent_permission_respond", "agentId", "sessionId",
                                                           "toolCallId", "optionId"),
#endif
};

// Compares each pair of rows once and stops at the first equal pair. Equality covers the full
// name, so start_file_watcher and start_file_watchers, 18 and 19 characters long, count as
// different, and so do get_session_modes and service_get_session_modes. Being constexpr, it can
// run inside the static_assert below and costs nothing when the program starts. The number of
// comparisons grows with the square of the table: 4 rows need 6, and 100 rows need 4950, all of
// them done by the compiler, which puts a limit on the work of one constant evaluation.
constexpr bool names_unique() {
  // Starting j at i + 1 keeps a row from being compared with itself, which would report every
  // table as having duplicates, and skips pairs already seen in the other order. With three rows
  // the pairs are (0,1), (0,2) and (1,2). For the last i the inner loop has nothing to do, so the
  // outer bound can stay at size() without the subtraction that would wrap around for an unsigned
  // zero.
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  // Reached only after all pairs have differed. A table of a single row also ends here, since it
  // has no pair to compare. The result speaks for names alone: two rows may share a handler under
  // different names and still pass.
  return true;
}
// Turns a repeated name into a build error. Without this check the program would still compile,
// and find_command would return the earlier of the two rows every time, leaving the later handler
// unreachable by name. Only the rows compiled into the current configuration are compared, so a
// clash with a name inside a QUARN_HAS_ block shows up just in builds that define that macro.
// After adding a row to such a block, build with the macro defined to have the new name checked.
static_assert(names_unique(), "two rows with one name");

}  // namespace

// Hands out a view of the constant array, not a copy. The array has static storage, so the span,
// and pointers or references to its rows, stay valid until the program ends, and the rows cannot
// be changed through it. The order is that of the table's source, with the rows of disabled groups
// left out and no gaps in their place, so a row's index can differ between builds. Identify a
// command by its name and not by its position.
std::span<const Command> command_table() { return kCommands; }

// Scans the table from the front, so the cost grows with the number of rows; no index is built and
// no state is kept between calls. Case matters and nothing is trimmed: "read_file" finds its row,
// while "Read_File" and "read_file " find none. An empty name finds none either, because no row
// has one. The argument is needed only during the call, since the result points into the table and
// its name views a string literal, not the caller's text.
const Command* find_command(std::string_view name) {
  // The loop variable must stay a reference. Taken by value, c would be a local copy and the
  // returned address would dangle as soon as the function ended. The row's lifetime matters beyond
  // the lookup too: run_async passes the row by reference into a coroutine, which reads its
  // parameters and name when the task runs, possibly after run has returned. A row in static
  // storage outlives that task, whereas a caller's temporary copy of one might not.
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  // No row matched, either because the name is unknown or because its group is not compiled into
  // this build; the two cases look the same to the caller. The result has to be tested before run
  // is called through it.
  return nullptr;
}

}  // namespace commands
