/*
 * Resolves a call's name first and gives the call away only after the lookup has succeeded.
 */
#include "quarn/commands/dispatch.h"

#include "quarn/commands/command_table.h"

namespace commands {

bool invoke_dispatch(framework::Invocation call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  command->run(*command, std::move(call));
  return true;
}

}  // namespace commands
