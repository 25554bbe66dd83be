#include "core/nodes/write_prefetch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zelk::core {

#if defined(__x86_64__) || defined(__i386__)

namespace {

bool detect_prefetchw() noexcept {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  if (__get_cpuid(0x80000001U, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_PRFCHW) != 0;
}

}  // namespace

const bool processor_has_prefetchw = detect_prefetchw();

#endif

}  // namespace zelk::core
