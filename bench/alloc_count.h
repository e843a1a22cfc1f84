// Counts the heap allocations made inside a scope: malloc, calloc and realloc
// of the whole process are interposed (alloc_count.cpp) and counted while a
// CountAllocations object is alive. operator new reaches malloc, so C++
// allocations are counted too.
#pragma once

#include <atomic>
#include <cstddef>

namespace bench {

inline std::atomic<bool> g_counting{false};
inline std::atomic<std::size_t> g_allocations{0};

/// Allocations counted so far, over every counting scope.
inline std::size_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

/// Counts allocations from construction to destruction; scopes do not nest.
class CountAllocations {
 public:
  CountAllocations() { g_counting.store(true, std::memory_order_relaxed); }
  ~CountAllocations() { g_counting.store(false, std::memory_order_relaxed); }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace bench
