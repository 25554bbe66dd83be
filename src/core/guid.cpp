#include "core/guid.h"

#include <memory>
#include <random>

namespace zelk::core {

std::uint64_t next_random_u64() {
  // An identifier, not a secret: a fast generator seeded once per thread is enough.
  // It lives on the heap: a wheel links libstdc++ statically, whose exception
  // globals are reached as initial-exec thread-locals, so the module's whole
  // thread-local block must fit in the few hundred bytes glibc keeps for
  // modules loaded later, and the generator's 2.5 KB would not.
  thread_local std::unique_ptr<std::mt19937_64> generator;
  if (!generator) {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    generator = std::make_unique<std::mt19937_64>(seed);
  }
  return (*generator)();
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
