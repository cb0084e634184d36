// Fixed-size block allocator of the base library.
//
// Hands out blocks of one size from chunks of `count` blocks; a slab grows by whole
// chunks and frees everything at `Slab_Destroy`. Thread safe.
#ifndef BASE_SLAB_H_
#define BASE_SLAB_H_

#include <cstddef>

struct Slab;

// Null when out of memory or when size is 0.
Slab* Slab_Create(size_t size, size_t count);
// A block of the slab's size, or null when memory is exhausted. Never throws.
void* Slab_Alloc(Slab* slab);
void Slab_Free(Slab* slab, void* block);
void Slab_Destroy(Slab* slab);  // null is ignored

#endif  // BASE_SLAB_H_
