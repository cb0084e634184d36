// The system calls through which the client loads its transport plugin and writes job
// data, gathered behind virtual operations so that tests can watch or refuse them.
//
// One process-wide instance, created at first use and never destroyed, calls the system
// functions of the same names; it has no state and may be used from any thread. The
// virtual slot order (dlerror, dlopen, dlclose, dlsym, pthread_create, fwrite) is fixed.
#ifndef CLIENT_TRANSPORT_POSIX_API_HELPER_H_
#define CLIENT_TRANSPORT_POSIX_API_HELPER_H_

#include <pthread.h>

#include <cstddef>
#include <cstdio>

class PosixApiHelper {
 public:
  static PosixApiHelper& Instance();

  PosixApiHelper() = default;
  virtual ~PosixApiHelper() = default;
  PosixApiHelper(const PosixApiHelper&) = delete;
  PosixApiHelper& operator=(const PosixApiHelper&) = delete;

  virtual char* dlerror();
  virtual void* dlopen(const char* file, int mode);
  virtual int dlclose(void* handle);
  virtual void* dlsym(void* handle, const char* name);
  virtual int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                             void* (*start_routine)(void*), void* arg);
  virtual size_t fwrite(const void* ptr, size_t size, size_t n, FILE* stream);
};

#endif  // CLIENT_TRANSPORT_POSIX_API_HELPER_H_
