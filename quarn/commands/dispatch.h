// The program's one command handler: every page call that is not a plugin operation comes here.
//
// invoke_dispatch looks the name up in the command table (exact, case-sensitive bytes), and either
// answers the call inline (sync commands, before it returns) or moves it into a task on the shared
// runtime that answers it later (async commands). It returns false, answering nothing, for a name
// outside the table; the framework then rejects the call with "Command <name> not found".
//
// Called on the main thread. It keeps no state and takes no lock.
#pragma once

#include "quarn/framework/invocation.h"

namespace commands {

bool invoke_dispatch(framework::Invocation call);

}  // namespace commands
