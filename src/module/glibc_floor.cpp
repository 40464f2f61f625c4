// Links the module so that it loads with glibc 2.28 and every later glibc
// (the manylinux_2_28 platform), whichever glibc builds it. x86-64 only.
//
// A build against a newer glibc binds each reference to a symbol's newest
// version: pthread_create@GLIBC_2.34 (the version the threads functions got
// when they moved into libc), log@GLIBC_2.29, dlsym@GLIBC_2.34, and, inside
// the statically linked libstdc++, arc4random@GLIBC_2.36 and
// __libc_single_threaded@GLIBC_2.32. The dynamic loader of an older glibc
// then refuses the whole module. So the linker is told (--wrap, in
// CMakeLists.txt) to send every reference to those symbols, the module's
// own and libstdc++'s alike, to the __wrap_ definitions below, which call
// the version glibc 2.28 has: the same function under its first version, in
// libpthread.so.0, libdl.so.2 or libm.so.6 there, and kept under that
// version in libc.so.6 from 2.34 on. The module names libpthread.so.0 and
// libdl.so.2 as needed libraries, so the old glibc loads them. Two symbols
// have no older version:
//   - __libc_single_threaded, which libstdc++ reads to skip atomic reference
//     counts while the process has a single thread: here it always says
//     there may be more, which is always right;
//   - arc4random, which only std::random_device reaches (the module never
//     makes one): it draws from the system's random source like the
//     module's hash keys.
// scripts/check_dist.sh reads the built module's symbol versions and fails
// on any newer than 2.28, so a symbol a new compiler or glibc brings in is
// noticed and added here.
//
// Each vorel_glibc_X is X under its glibc 2.28 version; `.symver` makes the
// assembler bind the references to that version.

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>

#include "base/thread_hash_key.h"

#define VOREL_GLIBC_2_2_5(name) __asm__(".symver vorel_glibc_" #name ", " #name "@GLIBC_2.2.5")

extern "C" {

int vorel_glibc_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int vorel_glibc_pthread_join(pthread_t, void**);
int vorel_glibc_pthread_detach(pthread_t);
int vorel_glibc_pthread_rwlock_rdlock(pthread_rwlock_t*);
int vorel_glibc_pthread_rwlock_wrlock(pthread_rwlock_t*);
int vorel_glibc_pthread_rwlock_unlock(pthread_rwlock_t*);
int vorel_glibc_pthread_getattr_np(pthread_t, pthread_attr_t*);
int vorel_glibc_pthread_attr_getstack(const pthread_attr_t*, void**, std::size_t*);
void* vorel_glibc_dlsym(void*, const char*);
double vorel_glibc_log(double);
VOREL_GLIBC_2_2_5(pthread_create);
VOREL_GLIBC_2_2_5(pthread_join);
VOREL_GLIBC_2_2_5(pthread_detach);
VOREL_GLIBC_2_2_5(pthread_rwlock_rdlock);
VOREL_GLIBC_2_2_5(pthread_rwlock_wrlock);
VOREL_GLIBC_2_2_5(pthread_rwlock_unlock);
VOREL_GLIBC_2_2_5(pthread_getattr_np);
VOREL_GLIBC_2_2_5(pthread_attr_getstack);
VOREL_GLIBC_2_2_5(dlsym);
VOREL_GLIBC_2_2_5(log);

#define VOREL_WRAP [[gnu::visibility("hidden")]]

VOREL_WRAP int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*start)(void*), void* argument) {
  return vorel_glibc_pthread_create(thread, attributes, start, argument);
}

VOREL_WRAP int __wrap_pthread_join(pthread_t thread, void** result) {
  return vorel_glibc_pthread_join(thread, result);
}

VOREL_WRAP int __wrap_pthread_detach(pthread_t thread) {
  return vorel_glibc_pthread_detach(thread);
}

VOREL_WRAP int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  return vorel_glibc_pthread_rwlock_rdlock(lock);
}

VOREL_WRAP int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  return vorel_glibc_pthread_rwlock_wrlock(lock);
}

VOREL_WRAP int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  return vorel_glibc_pthread_rwlock_unlock(lock);
}

VOREL_WRAP int __wrap_pthread_getattr_np(pthread_t thread, pthread_attr_t* attributes) {
  return vorel_glibc_pthread_getattr_np(thread, attributes);
}

VOREL_WRAP int __wrap_pthread_attr_getstack(const pthread_attr_t* attributes, void** low,
                                            std::size_t* size) {
  return vorel_glibc_pthread_attr_getstack(attributes, low, size);
}

VOREL_WRAP void* __wrap_dlsym(void* handle, const char* name) {
  return vorel_glibc_dlsym(handle, name);
}

VOREL_WRAP double __wrap_log(double x) { return vorel_glibc_log(x); }

// Never "a single thread".
VOREL_WRAP char __wrap___libc_single_threaded = 0;

VOREL_WRAP std::uint32_t __wrap_arc4random() {
  unsigned char bytes[4];
  vorel::draw_random_bytes(bytes, sizeof bytes);
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // extern "C"
