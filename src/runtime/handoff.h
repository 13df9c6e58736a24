#pragma once

// Hand-offs that pass through gRPC, told to ThreadSanitizer.
//
// gRPC orders a reactor's operations for us: whatever a thread did before
// StartWrite, Finish or StartRead is done before gRPC runs the matching
// reaction (OnWriteDone, OnReadDone, OnDone) on one of its own threads. That
// ordering is made inside libgrpc, which is not instrumented, so the sanitizer
// cannot see it and would report the reactor's own fields as raced. A reactor
// therefore hands each operation to gRPC through `handoff(this, ...)` (or
// calls `handoff_release(this)` where gRPC takes the reactor itself) and
// calls `handoff_acquire(this)` first thing in each reaction. In builds
// without ThreadSanitizer all of them are empty, and so they are in a
// ThreadSanitizer build that runs against an instrumented gRPC
// (ZETREL_GRPC_INSTRUMENTED, scripts/tsan-deps), which shows its own ordering.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(ZETREL_GRPC_INSTRUMENTED)
#define ZETREL_HANDOFF_ANNOTATIONS 1
#endif
#endif

#ifdef ZETREL_HANDOFF_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
// Part of the sanitizer's runtime, not of its public header.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace zetrel::runtime {

inline void handoff_release([[maybe_unused]] const void* key) noexcept {
#ifdef ZETREL_HANDOFF_ANNOTATIONS
  __tsan_release(const_cast<void*>(key));
#endif
}

inline void handoff_acquire([[maybe_unused]] const void* key) noexcept {
#ifdef ZETREL_HANDOFF_ANNOTATIONS
  __tsan_acquire(const_cast<void*>(key));
#endif
}

// Hands an operation to gRPC: `start` is the call that does it (StartWrite,
// Finish). gRPC may serialise the message inside that call, after the
// release, and a reaction on another thread may then reuse the message; what
// gRPC reads and writes inside the call is its own business, so those
// accesses are not recorded, as if gRPC's code were uninstrumented there too.
template <class Start>
void handoff(const void* key, Start&& start) {
  handoff_release(key);
#ifdef ZETREL_HANDOFF_ANNOTATIONS
  __tsan_ignore_thread_begin();
#endif
  start();
#ifdef ZETREL_HANDOFF_ANNOTATIONS
  __tsan_ignore_thread_end();
#endif
}

}  // namespace zetrel::runtime
