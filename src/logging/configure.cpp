#include "logging/configure.h"

#include <charconv>
#include <cstdlib>

namespace zelk::logging {

namespace {

enum InstallState : int { kUninstalled, kInstalling, kInstalled };
std::atomic<int> install_state{kUninstalled};

}  // namespace

std::optional<std::uint8_t> parse_level_value(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Unsigned from_chars takes digits only (no sign, no space) and fails past 255.
  std::uint8_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Level threshold_for(std::uint8_t value) noexcept {
  switch (value) {
    case 0:
      return Level::Warn;
    case 1:
      return Level::Info;
    case 2:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

bool setup_logging(std::uint8_t value) noexcept {
  int expected = kUninstalled;
  if (!install_state.compare_exchange_strong(expected, kInstalling)) return false;
  max_level.store(static_cast<std::uint8_t>(threshold_for(value)));
  install_state.store(kInstalled);
  return true;
}

void configure_logging() noexcept {
  // Read once, at import, before the module starts any thread of its own.
  const char* raw = std::getenv(kLevelVariable);  // NOLINT(concurrency-mt-unsafe)
  // Bytes that are not UTF-8 cannot be digits, so they fall back to 0 like any bad value.
  std::uint8_t value = raw ? parse_level_value(raw).value_or(0) : 0;
  if (setup_logging(value)) {
    ZELK_LOG(Level::Info, "overly-verbose-target", "Logger successfully configured.");
  } else {
    ZELK_LOG(Level::Error, kTargetLogging,
             "Unable to configure logging. Error: logging initialization failed: attempted to "
             "set a logger after the logging system was already initialized");
  }
}

}  // namespace zelk::logging
