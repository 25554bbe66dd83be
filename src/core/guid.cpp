#include "core/guid.h"

#include <random>

namespace zelk::core {

std::uint64_t next_random_u64() {
  // An identifier, not a secret: a fast generator seeded once per thread is enough.
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  return generator();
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
