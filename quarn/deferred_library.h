// Shared libraries the desktop program loads when it first calls them, not at its start.
//
// Loading libcurl, libgit2 and libarchive with the program (with the dozens of libraries they pull
// in: TLS, SSH, LDAP, Kerberos, compression) made every start wait for them before `main`, while
// the first window needs none of them. For such a library the build writes one stub per exported
// function (cmake/QuarnDeferredLibraries.cmake): each jumps through a slot that first holds a
// binder, and the binder loads the library, looks the function up and puts it in the slot, so
// every later call costs one indirect jump.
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
// which is written to its slot as well. Ends the program when the library or the function cannot be
// found (as the dynamic loader does at start for a missing library).
extern "C" void* quarn_deferred_bind(quarn::DeferredLibrary* library, std::uint64_t index);
