#include "quarn/dispatch.h"

#include "quarn/commands/dispatch.h"

namespace quarn {

// The command table fills in as the subsystems that own the commands land.
bool invoke_dispatch(framework::Invocation invocation) { return commands::invoke_dispatch(std::move(invocation)); }

}  // namespace quarn
