/*
 * Binds one stub slot on demand: the library's shared handle is reused or opened first, then the
 * symbol is resolved and stored, so a failure throws before the slot is touched.
 */
#include "quarn/deferred_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "quarn/framework/startup_trace.h"

static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free);

namespace {

[[noreturn]] void cannot_bind(const char* what, const char* detail) {
  throw std::runtime_error(fmt::format("{} could not be loaded: {}", what, detail != nullptr ? detail : "unknown error"));
}

}  // namespace

extern "C" void* quarn_deferred_bind(quarn::DeferredLibrary* library, std::uint64_t index) {
  void* handle = library->handle.load(std::memory_order_acquire);
  if (handle == nullptr) {
    // Two threads may both get here: dlopen counts its references, and both keep the same handle.
    framework::startup_mark(library->soname);
    // RTLD_NOW resolves the library's own undefined symbols here, so a missing one surfaces as
    // this exception instead of during a later call.
    handle = ::dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) cannot_bind(library->soname, ::dlerror());
    library->handle.store(handle, std::memory_order_release);
  }
  void* function = ::dlsym(handle, library->names[index]);
  if (function == nullptr) cannot_bind(library->names[index], ::dlerror());
  // Atomic because other threads' stubs may read this plain pointer meanwhile.
  __atomic_store_n(&library->slots[index], function, __ATOMIC_RELEASE);
  return function;
}
