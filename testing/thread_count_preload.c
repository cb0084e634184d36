/* LD_PRELOAD shim for tests: counts the threads a process creates and, at exit, writes
 * the count to the file named by THREAD_COUNT_FILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

static atomic_int thread_count;

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static create_fn real;
  if (real == NULL) {
    real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  }
  atomic_fetch_add(&thread_count, 1);
  return real(thread, attr, start, arg);
}

__attribute__((destructor)) static void report_thread_count(void) {
  const char* path = getenv("THREAD_COUNT_FILE");
  if (path == NULL) {
    return;
  }
  FILE* file = fopen(path, "w");
  if (file != NULL) {
    fprintf(file, "%d\n", atomic_load(&thread_count));
    fclose(file);
  }
}
