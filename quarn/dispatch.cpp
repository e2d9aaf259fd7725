/*
 * Hands the invocation, by move, to the dispatcher in `commands`.
 */
#include "quarn/dispatch.h"

#include "quarn/commands/dispatch.h"

namespace quarn {

bool invoke_dispatch(framework::Invocation invocation) { return commands::invoke_dispatch(std::move(invocation)); }

}  // namespace quarn
