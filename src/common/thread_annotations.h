// Clang thread-safety annotations. They state which mutex guards which
// field, which functions need a mutex held and in which order mutexes nest,
// and the Clang build with -Wthread-safety checks them at compile time; on
// other compilers the macros vanish. Header-only, no state.
//
// The lock order every annotation here encodes is written out in
// docs/locks.md.
#pragma once

#if defined(__clang__)
#define BRISKLET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRISKLET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRISKLET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRISKLET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRISKLET_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRISKLET_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) BRISKLET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) BRISKLET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) BRISKLET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BRISKLET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRISKLET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRISKLET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRISKLET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRISKLET_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BRISKLET_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRISKLET_THREAD_ANNOTATION(no_thread_safety_analysis)
