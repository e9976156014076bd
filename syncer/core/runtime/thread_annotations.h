// Clang's thread-safety attributes, as the engine writes them.
//
// A lock type is a CAPABILITY; a member that only a holder of a lock may touch
// is GUARDED_BY that lock; a function that must be called with a lock held
// REQUIRES it, and one that takes or lets go of a lock for its caller
// ACQUIREs or RELEASEs it. Clang with -Wthread-safety then refuses a
// call or an access without the lock (scripts/test.sh builds the clang trees
// so, as errors). Other compilers see nothing: every macro expands to nothing.
//
// The engine's locks are re-entrant, which the analysis does not model: it
// follows one function at a time, so a function that takes a lock its caller
// may already hold simply takes it (so no function EXCLUDES a lock), while a
// second lock of one Mutex within one function is refused. Code that runs
// with a lock held where the analysis cannot see it taken (a callback made
// under the lock) says so with Mutex::AssertHeld (syncer/core/runtime/mutex.h),
// which also checks it. NO_THREAD_SAFETY_ANALYSIS is for tests only: those
// that lock by hand, and those that call upkeep with no store to lock.
#ifndef SYNCER_CORE_THREAD_ANNOTATIONS_H_
#define SYNCER_CORE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define SYNCER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SYNCER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) SYNCER_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY SYNCER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) SYNCER_THREAD_ANNOTATION(guarded_by(lock))
#define REQUIRES(...) SYNCER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SYNCER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SYNCER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(lock) SYNCER_THREAD_ANNOTATION(assert_capability(lock))
#define RETURN_CAPABILITY(lock) SYNCER_THREAD_ANNOTATION(lock_returned(lock))
#define NO_THREAD_SAFETY_ANALYSIS SYNCER_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // SYNCER_CORE_THREAD_ANNOTATIONS_H_
