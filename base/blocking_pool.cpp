/*
 * Starts the worker threads and later joins them.
 */
#include "base/blocking_pool.h"

namespace base {

// With zero threads, posted work would never run.
BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::join() { pool_.join(); }

}  // namespace base
