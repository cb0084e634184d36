// Strong, intrusive pointer to an RCObject-derived T.
//
// Construction from a pointer or a copy adds a reference, destruction releases it. The
// stored pointer is swapped atomically, so two threads may assign to one RCPtr at once;
// each assignment adds the new pointer first and releases exactly the pointer it
// displaced. Reading an RCPtr while another thread assigns to it is not supported.
// A null RCPtr is valid and tests false.
#ifndef PLUGIN_RUNTIME_RC_PTR_H_
#define PLUGIN_RUNTIME_RC_PTR_H_

#include <atomic>
#include <concepts>
#include <cstddef>
#include <utility>

template <class T>
class RCPtr {
 public:
  RCPtr() noexcept : ptr_(nullptr) {}
  RCPtr(std::nullptr_t) noexcept : ptr_(nullptr) {}  // NOLINT(runtime/explicit)
  RCPtr(T* p) : ptr_(p) {                           // NOLINT(runtime/explicit)
    if (p != nullptr) p->AddRef();
  }
  RCPtr(const RCPtr& other) : RCPtr(other.get()) {}
  RCPtr(RCPtr&& other) noexcept : ptr_(other.ptr_.exchange(nullptr)) {}
  template <class U>
    requires std::convertible_to<U*, T*>
  RCPtr(const RCPtr<U>& other) : RCPtr(static_cast<T*>(other.get())) {}  // NOLINT
  template <class U>
    requires std::convertible_to<U*, T*>
  RCPtr(RCPtr<U>&& other) noexcept : ptr_(other.Detach()) {}  // NOLINT

  ~RCPtr() {
    T* p = ptr_.load();
    if (p != nullptr) p->Release();
  }

  RCPtr& operator=(T* p) {
    if (p != nullptr) p->AddRef();
    T* old = ptr_.exchange(p);
    if (old != nullptr) old->Release();
    return *this;
  }
  RCPtr& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }
  RCPtr& operator=(const RCPtr& other) { return *this = other.get(); }
  RCPtr& operator=(RCPtr&& other) noexcept {
    if (this != &other) {
      T* old = ptr_.exchange(other.ptr_.exchange(nullptr));
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  // Wraps a pointer whose reference the caller already owns (no reference is added).
  static RCPtr Adopt(T* p) {
    RCPtr result;
    result.ptr_.store(p);
    return result;
  }
  // Gives up the stored pointer without releasing it; the caller then owns its reference.
  T* Detach() noexcept { return ptr_.exchange(nullptr); }

  void reset() { *this = nullptr; }
  T* get() const noexcept { return ptr_.load(); }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }

  friend bool operator==(const RCPtr& a, const RCPtr& b) { return a.get() == b.get(); }
  friend bool operator==(const RCPtr& a, const T* b) { return a.get() == b; }
  friend bool operator==(const RCPtr& a, std::nullptr_t) { return a.get() == nullptr; }

 private:
  std::atomic<T*> ptr_;
};

#endif  // PLUGIN_RUNTIME_RC_PTR_H_
