/*
 * Replaces the global operator new so that, on the thread that asked, every allocation at or above
 * a chosen size throws std::bad_alloc.
 */
#include "subscription/testserver/failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {
// 0 means no limit; thread_local keeps the limit to the thread that set it.
thread_local std::size_t failFrom = 0;
}  // namespace

namespace borvanek::testserver {
void FailAllocationsFrom(std::size_t bytes) { failFrom = bytes; }
}  // namespace borvanek::testserver

void* operator new(std::size_t n) {
  if (failFrom != 0 && n >= failFrom) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
