// RCObject, RCPtr, WkPtr and WkReference: lifetimes, weak pointers during destruction, and
// the atomic exchange of RCPtr. Run under AddressSanitizer to catch a double delete or a
// leak, and under ThreadSanitizer for the concurrent cases.
#include "plugin/runtime/rc_object.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/runtime/rc_ptr.h"
#include "plugin/runtime/wk_ptr.h"
#include "plugin/runtime/wk_reference.h"

namespace {

// Counts its deletions and runs optional hooks from OnLastRelease and the destructor.
class Probe : public RCObject {
 public:
  explicit Probe(std::atomic<int>* deletions, RefCountMode mode = RefCountMode::kCounted)
      : RCObject(mode), deletions_(deletions) {}
  ~Probe() override {
    if (in_destructor) in_destructor(this);
    ++*deletions_;
  }
  bool OnLastRelease() override { return on_last_release ? on_last_release(this) : false; }

  std::function<bool(Probe*)> on_last_release;
  std::function<void(Probe*)> in_destructor;

 private:
  std::atomic<int>* deletions_;
};

class Other : public RCObject {};

TEST(RCObjectTest, LastStrongPointerDeletesOnceAndWeakLocksToNull) {
  std::atomic<int> deletions{0};
  WkPtr<Probe> weak;
  {
    RCPtr<Probe> a(new Probe(&deletions));
    RCPtr<Probe> b = a;
    weak = WkPtr<Probe>(a);
    EXPECT_EQ(a->ref_count(), 2);
    EXPECT_EQ(weak.Lock(), a);
    a.reset();
    EXPECT_EQ(deletions, 0);
    EXPECT_TRUE(weak.Lock());
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(weak.Lock());
}

TEST(RCObjectTest, ReleaseAtZeroFreesNothing) {
  std::atomic<int> deletions{0};
  Probe* p = new Probe(&deletions);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(p->AddRef(), 1);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(deletions, 1);
}

TEST(RCObjectTest, OnLastReleaseTrueKeepsObjectWithReferencesTakenDuringTheCall) {
  std::atomic<int> deletions{0};
  std::vector<RCPtr<Probe>> kept;
  int calls = 0;
  Probe* p = new Probe(&deletions);
  p->on_last_release = [&](Probe* self) {
    if (++calls > 1) return false;  // the second time it goes for good
    kept.emplace_back(self);
    kept.emplace_back(self);
    EXPECT_EQ(self->GetWkReference(), nullptr);
    return true;
  };
  RCPtr<Probe>(p).reset();
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(p->ref_count(), 2);
  // A pooled object can hand out weak pointers again.
  WkPtr<Probe> weak(p);
  EXPECT_EQ(weak.Lock().get(), p);
  kept.clear();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(weak.Lock());
}

TEST(RCObjectTest, ReferencesDuringDestructionNeitherResurrectNorDeleteTwice) {
  struct Case {
    const char* where;
    bool in_last_release;
  };
  for (const Case& c : {Case{"OnLastRelease", true}, Case{"destructor", false}}) {
    SCOPED_TRACE(c.where);
    std::atomic<int> deletions{0};
    WkReference* seen = reinterpret_cast<WkReference*>(1);
    Probe* p = new Probe(&deletions);
    WkPtr<Probe> weak(p);  // a weak reference exists before the last release
    auto hook = [&](Probe* self) {
      seen = self->GetWkReference();
      RCPtr<Probe> again(self);  // added and released while the marker is in place
      EXPECT_FALSE(WkPtr<Probe>(self).Lock());
    };
    if (c.in_last_release) {
      p->on_last_release = [&](Probe* self) { hook(self); return false; };
    } else {
      p->in_destructor = hook;
    }
    RCPtr<Probe>(p).reset();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(deletions, 1);
    EXPECT_FALSE(weak.Lock());
  }
}

TEST(RCObjectTest, UncountedObjectIgnoresCountsAndWeakPointersDieWithIt) {
  std::atomic<int> deletions{0};
  WkPtr<Probe> weak;
  {
    Probe stack_object(&deletions, RefCountMode::kUncounted);
    EXPECT_EQ(stack_object.AddRef(), 0);
    EXPECT_EQ(stack_object.Release(), 0);
    weak = WkPtr<Probe>(&stack_object);
    RCPtr<Probe> strong = weak.Lock();
    EXPECT_EQ(strong.get(), &stack_object);
    strong.reset();  // releasing an uncounted object never deletes it
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(weak.Lock());
}

TEST(RCObjectTest, UnownedCountedObjectIsNeverDeletedThroughAWeakPointer) {
  // A counted member (count 0, never held by an RCPtr): locking it must not take the count
  // to 1 and back to 0, which would delete a member.
  std::atomic<int> deletions{0};
  WkPtr<Probe> weak;
  {
    Probe member(&deletions);
    weak = WkPtr<Probe>(&member);
    EXPECT_FALSE(weak.Lock());
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(weak.Lock());
}

TEST(RCObjectTest, WeakPointerWhoseTargetIsNotATLocksToNullWithoutKeepingAReference) {
  // An object may hand out a WkReference that stands for another object; locking it as the
  // wrong type must give the added reference back.
  class Forwarder : public RCObject {
   public:
    explicit Forwarder(RCObject* target) : target_(target) {}
    WkReference* CreateWkReference() override { return new WkReference(target_); }

   private:
    RCObject* target_;
  };
  RCPtr<Other> other(new Other);
  RCPtr<Forwarder> forwarder(new Forwarder(other.get()));
  EXPECT_FALSE(WkPtr<Forwarder>(forwarder).Lock());
  EXPECT_EQ(other->ref_count(), 1);
  EXPECT_EQ(forwarder->ref_count(), 1);
}

TEST(RCPtrTest, ConcurrentAssignmentsReleaseExactlyWhatTheyDisplace) {
  std::atomic<int> deletions{0};
  constexpr int kPerThread = 2000;
  RCPtr<Probe> shared(new Probe(&deletions));
  auto assign = [&] {
    for (int i = 0; i < kPerThread; ++i) shared = new Probe(&deletions);
  };
  std::thread a(assign);
  std::thread b(assign);
  a.join();
  b.join();
  EXPECT_EQ(deletions, 2 * kPerThread);  // everything but the survivor
  EXPECT_EQ(shared->ref_count(), 1);
  shared.reset();
  EXPECT_EQ(deletions, 2 * kPerThread + 1);
}

TEST(WkPtrTest, LockRacingTheLastReleaseYieldsALiveObjectOrNull) {
  constexpr int kRounds = 300;
  std::atomic<int> deletions{0};
  for (int round = 0; round < kRounds; ++round) {
    RCPtr<Probe> strong(new Probe(&deletions));
    WkPtr<Probe> weak(strong);
    std::thread locker([&weak] {
      for (int i = 0; i < 20; ++i) {
        RCPtr<Probe> locked = weak.Lock();
        if (!locked) break;
        EXPECT_GE(locked->ref_count(), 1);
      }
    });
    std::thread dropper([&strong] { strong.reset(); });
    locker.join();
    dropper.join();
    EXPECT_FALSE(weak.Lock());
  }
  EXPECT_EQ(deletions, kRounds);
}

}  // namespace
