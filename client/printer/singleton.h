// Base of the client's process-wide components: one instance per type, created on first
// use and never destroyed (threads of the component may still run while static
// destructors would run at exit, so the instance is deliberately leaked).
//
// Usage: class Foo : public Singleton<Foo> { friend class Singleton<Foo>; Foo(); ... };
// then Foo::Instance(). Creation is thread-safe (a function-local static).
#ifndef CLIENT_PRINTER_SINGLETON_H_
#define CLIENT_PRINTER_SINGLETON_H_

template <typename T>
class Singleton {
 public:
  static T& Instance() {
    static T* const instance = new T();
    return *instance;
  }

  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 protected:
  Singleton() = default;
  ~Singleton() = default;
};

#endif  // CLIENT_PRINTER_SINGLETON_H_
