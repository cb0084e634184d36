// Fixed-size block allocator of the base library.
#include "base/slab.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  Chunk* next;
  // Blocks follow, aligned to alignof(std::max_align_t).
};

constexpr size_t kAlign = alignof(std::max_align_t);

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

constexpr size_t kChunkHeader = RoundUp(sizeof(Chunk), kAlign);

}  // namespace

// The slab owns its chunks (malloc'ed, freed at Slab_Destroy). `mutex` guards the free
// list and the chunk list; a freed block is threaded onto the free list in place.
struct Slab {
  pthread_mutex_t mutex;
  size_t block_size;   // rounded up for alignment and the free-list link
  size_t count;        // blocks per chunk
  Chunk* chunks;       // guarded by mutex
  FreeBlock* free_list;  // guarded by mutex
};

Slab* Slab_Create(size_t size, size_t count) {
  if (size == 0) {
    return nullptr;
  }
  if (count == 0) {
    count = 1;
  }
  if (size > SIZE_MAX / 2) {
    return nullptr;
  }
  size_t block_size = RoundUp(size < sizeof(FreeBlock) ? sizeof(FreeBlock) : size, kAlign);
  if (count > (SIZE_MAX - kChunkHeader) / block_size) {
    return nullptr;
  }
  auto* slab = new (std::nothrow) Slab;
  if (slab == nullptr) {
    return nullptr;
  }
  if (pthread_mutex_init(&slab->mutex, nullptr) != 0) {
    delete slab;
    return nullptr;
  }
  slab->block_size = block_size;
  slab->count = count;
  slab->chunks = nullptr;
  slab->free_list = nullptr;
  return slab;
}

namespace {

// Adds one chunk and threads its blocks onto the free list. Called with the mutex held.
bool Grow(Slab* slab) {
  void* mem = malloc(kChunkHeader + slab->block_size * slab->count);
  if (mem == nullptr) {
    return false;
  }
  auto* chunk = static_cast<Chunk*>(mem);
  chunk->next = slab->chunks;
  slab->chunks = chunk;
  char* blocks = static_cast<char*>(mem) + kChunkHeader;
  for (size_t i = slab->count; i-- > 0;) {
    auto* block = reinterpret_cast<FreeBlock*>(blocks + i * slab->block_size);
    block->next = slab->free_list;
    slab->free_list = block;
  }
  return true;
}

}  // namespace

void* Slab_Alloc(Slab* slab) {
  if (slab == nullptr) {
    return nullptr;
  }
  pthread_mutex_lock(&slab->mutex);
  void* block = nullptr;
  if (slab->free_list != nullptr || Grow(slab)) {
    FreeBlock* head = slab->free_list;
    slab->free_list = head->next;
    block = head;
  }
  pthread_mutex_unlock(&slab->mutex);
  return block;
}

void Slab_Free(Slab* slab, void* block) {
  if (slab == nullptr || block == nullptr) {
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  pthread_mutex_lock(&slab->mutex);
  free_block->next = slab->free_list;
  slab->free_list = free_block;
  pthread_mutex_unlock(&slab->mutex);
}

void Slab_Destroy(Slab* slab) {
  if (slab == nullptr) {
    return;
  }
  Chunk* chunk = slab->chunks;
  while (chunk != nullptr) {
    Chunk* next = chunk->next;
    free(chunk);
    chunk = next;
  }
  pthread_mutex_destroy(&slab->mutex);
  delete slab;
}
