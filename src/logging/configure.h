// Installs the process-wide logger from ZELKAGENT_LEVEL_LOG.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "logging/log.h"

namespace zelk::logging {

// "+"? digits, at most 255; anything else is nullopt.
std::optional<std::uint8_t> parse_level_value(std::string_view text) noexcept;

// 0 -> WARN, 1 -> INFO, 2 -> DEBUG, 3..255 -> TRACE.
Level threshold_for(std::uint8_t value) noexcept;

// Installs the logger once per process. False when one is installed already.
bool setup_logging(std::uint8_t value) noexcept;

// Reads the environment, installs, and logs the outcome. Never fails.
void configure_logging() noexcept;

inline constexpr const char* kLevelVariable = "ZELKAGENT_LEVEL_LOG";

}  // namespace zelk::logging
