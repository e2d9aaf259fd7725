// The commands the page can call, one row each (see command.h for how a row is made). A name
// without a row is answered "Command <name> not found"; no row answers with a stand-in value.
#pragma once

#include <span>
#include <string_view>

#include "quarn/commands/command.h"

namespace commands {

std::span<const Command> command_table();

// The row whose name equals `name` byte for byte, or null.
const Command* find_command(std::string_view name);

}  // namespace commands
