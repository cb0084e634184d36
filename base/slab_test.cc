/*
 * Checks the slab allocator through its public calls: reuse of a freed block, the create and
 * destroy edge cases, many blocks spread over many chunks, and two threads allocating and freeing
 * at once. Each test makes its own slab and destroys it at the end.
 */
#include "base/slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SlabTest, FreedBlockIsReused) {
  Slab* slab = Slab_Create(24, 4);
  ASSERT_NE(slab, nullptr);
  void* a = Slab_Alloc(slab);
  ASSERT_NE(a, nullptr);
  Slab_Free(slab, a);
  // The next allocation after a free gives back that same block, even though the chunk still has
  // three unused blocks.
  EXPECT_EQ(Slab_Alloc(slab), a);
  Slab_Destroy(slab);
  EXPECT_EQ(Slab_Create(0, 4), nullptr);
  Slab_Destroy(nullptr);
}

TEST(SlabTest, ManyBlocksAcrossChunksAreDistinctAlignedAndWritable) {
  constexpr size_t kSize = 13;  // odd on purpose: blocks must still be aligned
  Slab* slab = Slab_Create(kSize, 8);
  ASSERT_NE(slab, nullptr);
  std::vector<unsigned char*> blocks;
  // At 8 blocks per chunk, 1000 blocks need 125 chunks, so the slab has to grow many times.
  for (int i = 0; i < 1000; ++i) {
    auto* block = static_cast<unsigned char*>(Slab_Alloc(slab));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    memset(block, i & 0xFF, kSize);
    blocks.push_back(block);
  }
  // A set of the addresses as large as the list proves that no block was handed out twice.
  EXPECT_EQ(std::set<unsigned char*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t j = 0; j < kSize; ++j) {
      ASSERT_EQ(blocks[i][j], i & 0xFF) << "block " << i << " was overwritten";
    }
  }
  for (unsigned char* block : blocks) {
    Slab_Free(slab, block);
  }
  Slab_Destroy(slab);
}

TEST(SlabTest, ConcurrentAllocAndFreeNeverHandOutABlockTwice) {
  Slab* slab = Slab_Create(sizeof(uint64_t), 16);
  ASSERT_NE(slab, nullptr);
  auto work = [slab](uint64_t tag) {
    for (int round = 0; round < 200; ++round) {
      std::vector<uint64_t*> mine;
      for (int i = 0; i < 20; ++i) {
        auto* block = static_cast<uint64_t*>(Slab_Alloc(slab));
        ASSERT_NE(block, nullptr);
        *block = tag;
        mine.push_back(block);
      }
      for (uint64_t* block : mine) {
        // Each thread tags its blocks with its own value, so a block given to both threads would
        // show the other thread's tag here.
        ASSERT_EQ(*block, tag) << "block shared between threads";
        Slab_Free(slab, block);
      }
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  Slab_Destroy(slab);
}

}  // namespace
