// Shared libraries the desktop program loads when it first calls them, not at its start.
//
// Loading libcurl, libgit2 and libarchive with the program (with the dozens of libraries they pull
// in: TLS, SSH, LDAP, Kerberos, compression) made every start wait for them before `main`, while
// the first window needs none of them. For such a library the build writes one stub per exported
// function (cmake/QuarnDeferredLibraries.cmake): each jumps through a slot that first holds a
// binder, and the binder loads the library, looks the function up and puts it in the slot, so
// every later call costs one indirect jump.
//
// A library (or a function of it) that cannot be loaded is not the end of the program, as it is
// for a library the dynamic loader misses at start: the binder throws std::runtime_error
// ("<library> could not be loaded: <dlerror>") out of the call that needed it, through the stub,
// whose frame the unwinder can step over. The command that made the call answers with that text
// (its handler's exception becomes its error); the next call tries to load the library again.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarn {

// One deferred library, as the generated stubs lay it out (the field order is part of that
// layout).
struct DeferredLibrary {
  const char* soname;
  const char* const* names;  // function names, by slot
  void** slots;              // the address each stub jumps to
  std::uint64_t count;
  std::atomic<void*> handle;  // the dlopen handle once loaded
};

}  // namespace quarn

// Called by a stub whose slot still holds the binder: the address of function `index` of `library`,
// which is written to its slot as well. Throws std::runtime_error when the library or the function
// cannot be loaded; the slot then keeps the binder.
extern "C" void* quarn_deferred_bind(quarn::DeferredLibrary* library, std::uint64_t index);
