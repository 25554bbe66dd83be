#include "core/nodes/write_prefetch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <string>

namespace zelk::core {
namespace {

// The pool prefetches records that may have been handed out or given back to
// the system since: no address may fault, a null one or an unmapped page.
TEST(WritePrefetch, NeverFaults) {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  ASSERT_EQ(::munmap(page, 4096), 0);
  for (const void* at : {static_cast<const void*>(nullptr), static_cast<const void*>(page)}) {
    prefetch_for_write(at, 4096);
  }
  int live = 0;
  prefetch_for_write(&live, sizeof live);
  SUCCEED();
}

#if defined(__x86_64__) || defined(__i386__)
// The CPUID bit read at load time is the one the kernel reports as
// "3dnowprefetch" (the PREFETCHW instruction).
TEST(WritePrefetch, FindsPrefetchwAsTheKernelDoes) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const bool listed = (line + " ").find(" 3dnowprefetch ") != std::string::npos;
  EXPECT_EQ(processor_has_prefetchw, listed) << line;
}
#endif

}  // namespace
}  // namespace zelk::core
