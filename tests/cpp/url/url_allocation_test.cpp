// A reused UrlParts must take ordinary URLs apart without touching the heap:
// this runs on every traced external call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "url/url.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined next to a `new`, GCC takes the free() for a
// mismatched deallocation (-Wmismatched-new-delete).
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TEST(DecomposeAllocation, ReusedPartsNeedNoHeapForAsciiUrls) {
  const char* const urls[] = {
      "https://api.example.com:8443/v1/items/42?x=1",
      "http://10.0.0.5:8080/api/items?q=1#f",
      "http://[2001:db8::1]/status",
      "HTTP://User:Pw@Example.COM/a/./b/../c d/%2e%2E/e\\f",
      "http://exa\tmple.com/pa\nth",
      "data:text/plain,hello",
  };
  zelk::url::UrlParts parts;
  for (const char* url : urls) ASSERT_TRUE(zelk::url::decompose(url, parts)) << url;  // warm-up

  for (const char* url : urls) {
    const long before = g_allocations.load();
    ASSERT_TRUE(zelk::url::decompose(url, parts)) << url;
    EXPECT_EQ(g_allocations.load() - before, 0) << url;
  }
}

}  // namespace
