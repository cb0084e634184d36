// Clang thread-safety annotations: locks say what they guard, functions say which locks
// they need, take or give back, and the compiler checks it (-Wthread-safety; the CMake
// option PR_THREAD_SAFETY and scripts/check-thread-safety.sh turn it on). Other compilers
// see nothing: every macro expands to nothing.
//
//   class Queue {
//     Mutex mutex_ ACQUIRED_AFTER(other_);  // the lock order, where the locks are declared
//     std::deque<Item> items_ GUARDED_BY(mutex_);
//     void DropAllLocked() REQUIRES(mutex_);
//   };
//
// A lock type is a CAPABILITY; a type that holds a lock for its own lifetime (a scoped
// guard) is a SCOPED_CAPABILITY whose constructor ACQUIREs and destructor RELEASEs.
// NO_THREAD_SAFETY_ANALYSIS switches the check off for one function: for code whose
// locking the analysis cannot follow, with a comment that says why.
#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define PR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PR_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are locks ("mutex" names the kind in diagnostics).
#define CAPABILITY(x) PR_THREAD_ANNOTATION(capability(x))
// On a type: RAII objects that hold a lock from construction to destruction.
#define SCOPED_CAPABILITY PR_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only while `x` is held.
#define GUARDED_BY(x) PR_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is read and written only while `x` is held.
#define PT_GUARDED_BY(x) PR_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock field: the lock order. This lock is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) PR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller must hold the locks (exclusively / at least shared).
#define REQUIRES(...) PR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks and returns holding them (no argument on a member of
// a lock type or a guard: the object itself).
#define ACQUIRE(...) PR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// On a function: it gives back locks that the caller held.
#define RELEASE(...) PR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// On a function: it tries to take the locks; holding them when it returns `result`.
#define TRY_ACQUIRE(...) PR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (it takes them itself, and they are
// not recursive).
#define EXCLUDES(...) PR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it checks at run time that the lock is held (and ends the process if
// not); the analysis then takes it as held.
#define ASSERT_CAPABILITY(x) PR_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) PR_THREAD_ANNOTATION(assert_shared_capability(x))

// On a function: it returns (a reference to) the lock `x`.
#define RETURN_CAPABILITY(x) PR_THREAD_ANNOTATION(lock_returned(x))

// On a function: no analysis inside it.
#define NO_THREAD_SAFETY_ANALYSIS PR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
