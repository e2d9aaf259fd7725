// The program's command dispatcher: every web-UI command that is not a plugin operation arrives
// here by name. Answers false for a name it does not know; the framework then rejects the call
// with "Command <name> not found".
#pragma once

#include "quarn/framework/invocation.h"

namespace quarn {

bool invoke_dispatch(framework::Invocation invocation);

}  // namespace quarn
