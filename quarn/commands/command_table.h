// The commands the page can call, one row each (see command.h for how a row is made). A command
// whose handler does not exist yet has no row: it is answered "Command <name> not found" like any
// unknown name, never with a stand-in value.
#pragma once

#include <span>
#include <string_view>

#include "quarn/commands/command.h"

namespace commands {

std::span<const Command> command_table();

// The row whose name equals `name` byte for byte, or null.
const Command* find_command(std::string_view name);

}  // namespace commands
