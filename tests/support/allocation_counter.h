// Counts every malloc, calloc and realloc of the process while counting is on. A program
// that links it replaces the C library's allocator entry points, so it is built without
// the sanitizers, whose allocator it would bypass.
#pragma once

#include <cstddef>

namespace allocation_counter {

/// Starts counting from zero.
void Start();
/// Stops counting and returns the allocations counted since Start().
std::size_t Stop();

}  // namespace allocation_counter
