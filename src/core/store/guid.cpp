#include "core/store/guid.h"

#include <random>

namespace zelk::core {

std::uint64_t next_random_u64() {
  // An identifier, not a secret: splitmix64, seeded once per thread from the
  // system's entropy. Its 8 bytes of state are trivially destroyed: a wheel
  // links libstdc++ statically, whose initial-exec thread-locals make the
  // module's whole thread-local block static, so it must stay small; and a
  // thread-local with a destructor registers one per thread, which
  // LeakSanitizer's exit-time scan of other threads tripped over.
  thread_local std::uint64_t state = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    std::random_device entropy;
    state = (std::uint64_t{entropy()} << 32) ^ entropy();
    seeded = true;
  }
  std::uint64_t mixed = (state += 0x9E3779B97F4A7C15);
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EB;
  return mixed ^ (mixed >> 31);
}

std::string format_guid(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[16];
  int pos = 16;
  do {
    text[--pos] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return std::string(text + pos, text + 16);
}

}  // namespace zelk::core
