// The allocator entry points of the process, forwarded to the C library's own
// and counted while a CountAllocations scope is open.

#include "alloc_count.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {

void Note() {
  if (bench::g_counting.load(std::memory_order_relaxed)) {
    bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  Note();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  Note();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  Note();
  return __libc_realloc(p, size);
}
