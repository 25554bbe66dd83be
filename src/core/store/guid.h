// Transaction guids: a random 64-bit number in lowercase hex, no leading zeros.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::core {

// Draws from the calling thread's generator, seeded from the OS on first use.
std::uint64_t next_random_u64();

// "0" for 0, else 1 to 16 lowercase hex digits.
std::string format_guid(std::uint64_t value);

}  // namespace zelk::core
