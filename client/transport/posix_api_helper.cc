/*
 * Forwards each virtual operation to the system function of the same name, so the one process-wide
 * instance behaves like direct calls while a test subclass can override any single operation.
 */
#include "client/transport/posix_api_helper.h"

#include <dlfcn.h>

PosixApiHelper& PosixApiHelper::Instance() {
  // Never destroyed: the plugin may still be unloaded through it during process exit.
  static PosixApiHelper* const instance = new PosixApiHelper();
  return *instance;
}

// The leading :: reaches the global function; without it the call would resolve to this member and
// recurse.
char* PosixApiHelper::dlerror() { return ::dlerror(); }

void* PosixApiHelper::dlopen(const char* file, int mode) { return ::dlopen(file, mode); }

int PosixApiHelper::dlclose(void* handle) { return ::dlclose(handle); }

void* PosixApiHelper::dlsym(void* handle, const char* name) { return ::dlsym(handle, name); }

int PosixApiHelper::pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                   void* (*start_routine)(void*), void* arg) {
  return ::pthread_create(thread, attr, start_routine, arg);
}

size_t PosixApiHelper::fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
  return ::fwrite(ptr, size, n, stream);
}
