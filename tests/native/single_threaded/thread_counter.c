// Preloaded into a test process by check.py: counts the threads the process
// starts and writes the count to $TARNWICK_THREAD_COUNT_FILE when it exits.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*create_thread_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int started;

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
  static create_thread_fn real_create;
  if (!real_create) real_create = (create_thread_fn)dlsym(RTLD_NEXT, "pthread_create");
  __atomic_add_fetch(&started, 1, __ATOMIC_RELAXED);
  return real_create(thread, attributes, body, argument);
}

__attribute__((destructor)) static void write_count(void) {
  const char* path = getenv("TARNWICK_THREAD_COUNT_FILE");
  if (!path) return;
  // Appended: a forked child that exits through here adds its own line.
  FILE* out = fopen(path, "a");
  if (!out) return;
  fprintf(out, "%d\n", __atomic_load_n(&started, __ATOMIC_RELAXED));
  fclose(out);
}
