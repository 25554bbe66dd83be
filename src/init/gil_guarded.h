// The GIL as a lock: state that module calls share with no lock of its own.
//
// Every module call holds the GIL from its start to its end, and none lets
// it go while it uses such state (Python code that a conversion runs may
// let other threads in, before the call touches any; flush lets it go only
// while it waits, and touches none). So one copy serves the whole process:
// a lock of its own would be taken for nothing, and a thread_local costs a
// __tls_get_addr call or two in an extension module. Each such variable is
// a GilGuarded<T>, reached only through get(), which checks, in builds with
// ZELK_CHECK_GIL (Debug and sanitized builds), that the calling thread
// holds the GIL. docs/architecture.md, "What relies on the GIL", lists them
// with what a free-threaded build would have to do about each (a test
// checks that list against the GilGuarded variables of src/init).
//
// The store (core::TransactionCache) is reached through gil_held_store(),
// which checks the same: every call takes the store's lock while holding
// the GIL, which is why that lock needs no fork step (architecture.md,
// "Locks").
#pragma once

#include "core/store/transaction_cache.h"
#include "init/py_ref.h"

#if defined(ZELK_CHECK_GIL)
#include <cstdio>
#include <cstdlib>
#endif

namespace zelk::init {

// Aborts, in checked builds, when the calling thread does not hold the GIL:
// whatever it was about to touch could be in use by the thread that does.
inline void check_gil_held([[maybe_unused]] const char* what) noexcept {
#if defined(ZELK_CHECK_GIL)
  if (PyGILState_Check()) return;
  (void)std::fprintf(stderr, "zelkagent_core: %s used without the GIL\n", what);
  std::abort();
#endif
}

// Initialized as a T alone would be: a static one starts zeroed, one made
// with new runs T's default constructor.
template <class T>
class GilGuarded {
 public:
  constexpr GilGuarded() = default;
  GilGuarded(const GilGuarded&) = delete;
  GilGuarded& operator=(const GilGuarded&) = delete;

  T& get() noexcept {
    check_gil_held("state guarded by the GIL");
    return value_;
  }

 private:
  T value_;
};

// The process's transaction store, as every module call reaches it.
inline core::TransactionCache& gil_held_store() {
  check_gil_held("the transaction store");
  return core::transaction_cache();
}

}  // namespace zelk::init
