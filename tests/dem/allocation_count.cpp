// Replaces the global operator new; kept in a file of its own so the
// replacement is never inlined into callers.
#include "dem/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tervald::test {

long allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace tervald::test
