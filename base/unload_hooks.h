// Frees, when a shared library that carries its own copy of this code is unloaded, the
// objects its code creates once and then keeps for the rest of the process (process-wide
// locks, registries, caches).
//
// Such objects are never destroyed while the process runs, because threads may use them
// up to its very end. In an executable that costs nothing: they stay reachable until the
// process is gone. The channel plugin, though, is unloaded by its host (dlclose), which
// unmaps the static pointers that kept them reachable; left alone they would be lost, one
// set per load. So each creator records its object here right after creating it, and the
// plugin's unload calls UnloadHooks_FreeAll as the very last thing its code does.
//
// Nothing is freed while a thread started through VThread is still running: such a thread
// may still use the objects. (The process is then ending with the library still at work,
// the library stays mapped and the objects reachable, so nothing is lost either.)
//
// Registering never allocates: the table is fixed; an object that finds it full is kept.
// Threads: UnloadHooks_Register from any thread; UnloadHooks_FreeAll when no other thread
// runs the library's code. Nothing in an executable calls UnloadHooks_FreeAll.
#ifndef BASE_UNLOAD_HOOKS_H_
#define BASE_UNLOAD_HOOKS_H_

#include <cstddef>

using UnloadFreeFn = void (*)(void* object);

// Most objects that can be recorded; the code creates fewer than half as many.
inline constexpr size_t kMaxUnloadHooks = 32;

// Records that free_fn(object) releases a process-lifetime object. Null arguments are
// ignored.
void UnloadHooks_Register(UnloadFreeFn free_fn, void* object);

// Calls every recorded free_fn, the last recorded first, and forgets them; returns how many
// ran. Returns -1 and frees nothing while a thread started through VThread still runs.
int UnloadHooks_FreeAll();

#endif  // BASE_UNLOAD_HOOKS_H_
