// UserDataMap: handle form and reuse, lookups of dead objects, exhaustion, self-registering
// objects, and concurrent use.
#include "plugin/runtime/user_data_map.h"

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Item : public RCObject {};

// Registers itself on construction and removes its handle on destruction.
class SelfRegistered : public RCObject {
 public:
  explicit SelfRegistered(UserDataMap<SelfRegistered>* map) : map_(map), handle_(map->Add(this)) {}
  ~SelfRegistered() override { map_->Remove(handle_); }
  void* handle() const { return handle_; }

 private:
  UserDataMap<SelfRegistered>* map_;
  void* handle_;
};

uintptr_t Bits(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

TEST(UserDataMapTest, AddFindRemove) {
  UserDataMap<Item> map;
  RCPtr<Item> item(new Item);
  void* handle = map.Add(item.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Bits(handle) & ~uintptr_t{0xFFF}, 0xABCD0000u);
  EXPECT_EQ(map.Find(handle), item);
  EXPECT_EQ(item->ref_count(), 1);  // the registry holds no strong reference
  // Flipping the lowest bit gives a handle that was never handed out, and the lookup refuses it.
  EXPECT_FALSE(map.Find(reinterpret_cast<void*>(Bits(handle) ^ 1)));
  EXPECT_FALSE(map.Find(nullptr));
  EXPECT_TRUE(map.Remove(handle));
  EXPECT_FALSE(map.Remove(handle));
  EXPECT_FALSE(map.Find(handle));
}

// The registry keeps the entry of a dead object, so Size still counts it while Find no longer
// resolves it.
TEST(UserDataMapTest, FindOfADeadObjectIsNullWhileTheEntryStays) {
  UserDataMap<Item> map;
  RCPtr<Item> item(new Item);
  void* handle = map.Add(item.get());
  item.reset();
  EXPECT_EQ(map.Size(), 1u);
  EXPECT_FALSE(map.Find(handle));
}

TEST(UserDataMapTest, HandlesCycleAndSkipThoseInUse) {
  UserDataMap<Item> map;
  RCPtr<Item> resident(new Item);
  void* resident_handle = map.Add(resident.get());
  RCPtr<Item> transient(new Item);
  std::set<uintptr_t> seen;
  // Two full turns of the 4096 values, each handle removed right after it was issued, so every Add
  // has to skip the resident's handle.
  for (int i = 0; i < 2 * 4096; ++i) {
    void* h = map.Add(transient.get());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, resident_handle);
    seen.insert(Bits(h));
    map.Remove(h);
  }
  // Every other value of the cycle came round again, and none ever collided.
  EXPECT_EQ(seen.size(), 4095u);
  // The resident's entry is unaffected by the thousands of adds and removes around it.
  EXPECT_EQ(map.Find(resident_handle), resident);
}

TEST(UserDataMapTest, FullRegistryRefusesInsteadOfSpinning) {
  UserDataMap<Item> map;
  RCPtr<Item> item(new Item);
  std::set<void*> handles;
  // 4096 adds without removal take every value that fits in the low 12 bits.
  for (int i = 0; i < 4096; ++i) handles.insert(map.Add(item.get()));
  EXPECT_EQ(handles.size(), 4096u);
  EXPECT_EQ(handles.count(nullptr), 0u);
  // With every value taken, Add returns null instead of searching forever for a free slot.
  EXPECT_EQ(map.Add(item.get()), nullptr);
  map.Remove(*handles.begin());
  // The freed value is the only one left, so the next Add has to return exactly it.
  EXPECT_EQ(map.Add(item.get()), *handles.begin());
}

TEST(UserDataMapTest, SelfRegisteredObjectLeavesTheRegistryWhenItDies) {
  UserDataMap<SelfRegistered> map;
  // The constructor registers the object and the destructor removes it, so the object's own
  // reference count decides how long its entry lasts.
  RCPtr<SelfRegistered> object(new SelfRegistered(&map));
  void* handle = object->handle();
  EXPECT_EQ(map.Find(handle), object);
  object.reset();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_FALSE(map.Find(handle));
}

TEST(UserDataMapTest, ConcurrentAddFindRemoveAndRelease) {
  RCPtr<UserDataMap<SelfRegistered>> map(new UserDataMap<SelfRegistered>);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  // Each thread spins until go is set, so all four start adding and removing at the same moment.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // mine goes out of scope at the end of each round, and its destructor removes the handle
        // again.
        RCPtr<SelfRegistered> mine(new SelfRegistered(map.get()));
        EXPECT_EQ(map->Find(mine->handle()), mine);
        // Look up a neighbour's (possibly dead, possibly reused) handle.
        void* other = reinterpret_cast<void*>(0xABCD0000u | ((t * 977 + i) & 0xFFF));
        // The computed handle, for example t=1 and i=0 giving 0xABCD0000 | 977, may belong to
        // another thread's object, be free, or be reused.
        RCPtr<SelfRegistered> found = map->Find(other);
        if (found) {
          // Whatever a handle resolves to must be the object that registered under it, never a
          // different one.
          EXPECT_EQ(found->handle(), other);
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Each object removed itself on destruction, so once every thread has joined no entry is left.
  EXPECT_EQ(map->Size(), 0u);
}

}  // namespace
