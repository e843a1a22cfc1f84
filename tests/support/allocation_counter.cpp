/*
 * Takes the place of the C library's malloc, calloc and realloc and hands the requests on to its
 * __libc_ functions. Start and Stop switch a shared flag, and calls made while it is set raise a
 * shared count.
 */
#include "allocation_counter.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
bool counting = false;
std::size_t allocations = 0;
}  // namespace

extern "C" void* malloc(std::size_t size) {
  // Counted before the request is made, so an allocation that fails counts too.
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(p, size);
}

namespace allocation_counter {

void Start() {
  allocations = 0;
  counting = true;
}

std::size_t Stop() {
  counting = false;
  return allocations;
}

}  // namespace allocation_counter
