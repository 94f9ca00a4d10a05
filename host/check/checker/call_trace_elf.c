/* SPDX-License-Identifier: MIT */
/*
 * The allocation, file and thread functions, defined by the checker so that
 * a plug-in's calls reach them first (the executable exports them, see
 * trace_symbols.list), and forwarded to the C library. A call is recorded
 * only while orbitshade_trace_on is set; the C++ side then keeps it only
 * when a routine runs on the checking thread.
 *
 * dlsym may allocate while the real functions are looked up: those requests
 * are served from a small static arena, which free() never returns to the C
 * library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>

/* Wrappers here look up the real functions if that is still to be done, report the call, and pass
   it on through a table of pointers. The table is filled once, by the early constructor or by
   whichever wrapper runs before it, and a non-null real.malloc marks it complete. Until then
   malloc, calloc and realloc draw on the arena; afterwards free and realloc still recognise arena
   blocks by their address. Reporting comes before forwarding, so a call that then fails is logged
   too. */
volatile int orbitshade_trace_on = 0;
void orbitshade_trace_record(const char *function, const char *text, unsigned long long number);

/* Tests the flag before the call, so with tracing off a wrapper adds little more than one load.
   The do-while makes the macro a single statement. */
#define RECORD(name, text, number)                                                                \
  do {                                                                                            \
    if (orbitshade_trace_on)                                                                      \
      orbitshade_trace_record(name, text, number);                                                \
  } while (0)

static struct {
  void *(*malloc)(size_t);
  void *(*calloc)(size_t, size_t);
  void *(*realloc)(void *, size_t);
  void (*free)(void *);
  int (*posix_memalign)(void **, size_t, size_t);
  void *(*aligned_alloc)(size_t, size_t);
  void *(*memalign)(size_t, size_t);
  void *(*valloc)(size_t);
  void *(*pvalloc)(size_t);
  int (*open)(const char *, int, ...);
  int (*open64)(const char *, int, ...);
  int (*openat)(int, const char *, int, ...);
  int (*openat64)(int, const char *, int, ...);
  int (*open_2)(const char *, int);
  int (*open64_2)(const char *, int);
  int (*creat)(const char *, mode_t);
  int (*creat64)(const char *, mode_t);
  FILE *(*fopen)(const char *, const char *);
  FILE *(*fopen64)(const char *, const char *);
  FILE *(*freopen)(const char *, const char *, FILE *);
  FILE *(*freopen64)(const char *, const char *, FILE *);
  int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  void *(*mmap)(void *, size_t, int, int, int, off_t);
  void *(*mmap64)(void *, size_t, int, int, int, off64_t);
} real;

/* Set while the lookups run. An allocation made by dlsym enters Resolve again, and this turns it
   back instead of letting it recurse. */
static int resolving;
/* Aligned to 16 and handed out in multiples of 16, so the blocks are aligned as malloc's callers
   expect. */
static _Alignas(16) unsigned char arena[64 * 1024];
/* Only grows: freed blocks are not reused, which is why calloc can count on untouched zero bytes. */
static size_t arena_used;

/* The returned pointer is 16 bytes into the block, with the size word just before it. With an
   8-byte size_t, n = 24 gives need = 32: the data covers offsets 16 to 39, and the next block's
   size word starts at 40. Data may thus run into the unused first half of the next header, but not
   into its size word. */
static void *ArenaAlloc(size_t n) {
  /* A size word before each block, for realloc. */
  const size_t need = (n + sizeof(size_t) + 15) & ~(size_t)15;
  if (arena_used + need > sizeof arena)
    return NULL;
  unsigned char *block = arena + arena_used;
  arena_used += need;
  memcpy(block + 16 - sizeof(size_t), &n, sizeof n);
  return block + 16;
}

/* A plain address range test; NULL lies outside, so free(NULL) goes on to the real free. */
static int InArena(const void *p) {
  return (const unsigned char *)p >= arena && (const unsigned char *)p < arena + sizeof arena;
}

/* RTLD_NEXT searches the objects loaded after this one. An ordinary lookup would find the wrapper
   itself, which would then call itself for ever. */
#define LOOK_UP(name, symbol) real.name = (__typeof__(real.name))dlsym(RTLD_NEXT, symbol)

/* Cheap once done, so wrappers can call it each time. A nested call returns with real.malloc still
   NULL, which is what sends malloc, calloc and realloc to the arena. */
static void Resolve(void) {
  if (real.malloc != NULL || resolving)
    return;
  resolving = 1;
  LOOK_UP(calloc, "calloc");
  LOOK_UP(realloc, "realloc");
  LOOK_UP(free, "free");
  LOOK_UP(posix_memalign, "posix_memalign");
  LOOK_UP(aligned_alloc, "aligned_alloc");
  LOOK_UP(memalign, "memalign");
  LOOK_UP(valloc, "valloc");
  LOOK_UP(pvalloc, "pvalloc");
  LOOK_UP(open, "open");
  LOOK_UP(open64, "open64");
  LOOK_UP(openat, "openat");
  LOOK_UP(openat64, "openat64");
  LOOK_UP(open_2, "__open_2");
  LOOK_UP(open64_2, "__open64_2");
  LOOK_UP(creat, "creat");
  LOOK_UP(creat64, "creat64");
  LOOK_UP(fopen, "fopen");
  LOOK_UP(fopen64, "fopen64");
  LOOK_UP(freopen, "freopen");
  LOOK_UP(freopen64, "freopen64");
  LOOK_UP(pthread_create, "pthread_create");
  LOOK_UP(mmap, "mmap");
  LOOK_UP(mmap64, "mmap64");
  /* malloc last: it is what says the others are in place. */
  LOOK_UP(malloc, "malloc");
  resolving = 0;
}

/* 101 is the first priority not reserved for the implementation, so this runs ahead of the
   program's ordinary constructors. Resolve takes no lock; this has the table filled before main
   can start a thread. */
__attribute__((constructor(101))) static void ResolveEarly(void) { Resolve(); }

void *malloc(size_t n) {
  Resolve();
  /* Tested before RECORD, so requests served during the lookup are not logged. */
  if (real.malloc == NULL)
    return ArenaAlloc(n);
  RECORD("malloc", NULL, n);
  return real.malloc(n);
}

void *calloc(size_t count, size_t size) {
  Resolve();
  if (real.malloc == NULL) {
    /* The arena gets a single product, so overflow is ruled out first; testing size for zero
       avoids a division by zero. The real calloc receives both factors and does its own check. */
    void *p = size != 0 && count > SIZE_MAX / size ? NULL : ArenaAlloc(count * size);
    return p; /* the arena is zero */
  }
  RECORD("calloc", NULL, (unsigned long long)count * size);
  return real.calloc(count, size);
}

void *realloc(void *p, size_t n) {
  Resolve();
  /* The C library did not allocate arena blocks and can't resize them, so their contents move to a
     new block. The old one is simply abandoned. */
  if (real.malloc == NULL || InArena(p)) {
    void *fresh = real.malloc != NULL ? real.malloc(n) : ArenaAlloc(n);
    if (fresh != NULL && p != NULL) {
      size_t old;
      /* Reads the size that ArenaAlloc stored in front of the block. Copying the smaller of the
         two sizes keeps within both: growing 24 to 100 copies 24 bytes, and so does shrinking 100
         to 24. */
      memcpy(&old, (unsigned char *)p - sizeof(size_t), sizeof old);
      memcpy(fresh, p, old < n ? old : n);
    }
    return fresh;
  }
  RECORD("realloc", NULL, n);
  return real.realloc(p, n);
}

void free(void *p) {
  /* Comes first because handing an arena address to the C library's free would corrupt its heap or
     abort. */
  if (InArena(p))
    return;
  Resolve();
  RECORD("free", NULL, 0);
  /* While the lookups run this entry may still be empty; the pointer is then left alone. */
  if (real.free != NULL)
    real.free(p);
}

/* Unlike malloc, calloc and realloc, the wrappers from here on have no arena path: they need their
   table entry to be filled already. */
int posix_memalign(void **out, size_t alignment, size_t n) {
  Resolve();
  RECORD("posix_memalign", NULL, n);
  return real.posix_memalign(out, alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
  Resolve();
  RECORD("aligned_alloc", NULL, n);
  return real.aligned_alloc(alignment, n);
}

void *memalign(size_t alignment, size_t n) {
  Resolve();
  RECORD("memalign", NULL, n);
  return real.memalign(alignment, n);
}

void *valloc(size_t n) {
  Resolve();
  RECORD("valloc", NULL, n);
  return real.valloc(n);
}

void *pvalloc(size_t n) {
  Resolve();
  RECORD("pvalloc", NULL, n);
  return real.pvalloc(n);
}

/* The mode argument is there only when the flags ask for one. */
#define MODE_OF(flags, mode)                                                                      \
  do {                                                                                            \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                        \
      va_list args;                                                                               \
      va_start(args, flags);                                                                      \
      mode = va_arg(args, int);                                                                   \
      va_end(args);                                                                               \
    }                                                                                             \
  } while (0)

/* The mode is passed on even when the caller gave none; it is then 0, and a plain O_RDONLY open
   ignores it. */
int open(const char *path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  Resolve();
  RECORD("open", path, 0);
  return real.open(path, flags, mode);
}

/* The 64-bit names are separate symbols, used by code built for large files. Without wrappers of
   their own such calls would go by unrecorded. */
int open64(const char *path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  Resolve();
  RECORD("open64", path, 0);
  return real.open64(path, flags, mode);
}

/* Logs the path as given; a relative one is not joined to the directory behind dir. */
int openat(int dir, const char *path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  Resolve();
  RECORD("openat", path, 0);
  return real.openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  Resolve();
  RECORD("openat64", path, 0);
  return real.openat64(dir, path, flags, mode);
}

/* glibc's fortified headers can turn a two-argument open into this call. It is logged as "open",
   the name the plug-in's source uses. */
int __open_2(const char *path, int flags) {
  Resolve();
  RECORD("open", path, 0);
  return real.open_2(path, flags);
}

int __open64_2(const char *path, int flags) {
  Resolve();
  RECORD("open64", path, 0);
  return real.open64_2(path, flags);
}

int creat(const char *path, mode_t mode) {
  Resolve();
  RECORD("creat", path, 0);
  return real.creat(path, mode);
}

int creat64(const char *path, mode_t mode) {
  Resolve();
  RECORD("creat64", path, 0);
  return real.creat64(path, mode);
}

FILE *fopen(const char *path, const char *how) {
  Resolve();
  RECORD("fopen", path, 0);
  return real.fopen(path, how);
}

FILE *fopen64(const char *path, const char *how) {
  Resolve();
  RECORD("fopen64", path, 0);
  return real.fopen64(path, how);
}

/* C allows a null path here, to change the mode of an open stream; the recorder then logs the call
   without an argument. */
FILE *freopen(const char *path, const char *how, FILE *stream) {
  Resolve();
  RECORD("freopen", path, 0);
  return real.freopen(path, how, stream);
}

FILE *freopen64(const char *path, const char *how, FILE *stream) {
  Resolve();
  RECORD("freopen64", path, 0);
  return real.freopen64(path, how, stream);
}

/* Logs the creation only. Calls made by the new thread are dropped by the recorder, because it is
   not the checking thread. */
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  Resolve();
  RECORD("pthread_create", NULL, 0);
  return real.pthread_create(thread, attr, start, arg);
}

/* File and anonymous mappings are logged alike, by length, without the file. */
void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  Resolve();
  RECORD("mmap", NULL, length);
  return real.mmap(address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset) {
  Resolve();
  RECORD("mmap64", NULL, length);
  return real.mmap64(address, length, protection, flags, fd, offset);
}
