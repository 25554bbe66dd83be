/*
 * Supplies the collector domain that the build sets; compilation stops when it is undefined.
 */
#include "output/worker/collector_connection.h"

#ifndef ZELK_COLLECTOR_DOMAIN
#error "ZELK_COLLECTOR_DOMAIN must be defined by the build"
#endif

namespace zelk::output {

std::string_view collector_domain() noexcept {
  return ZELK_COLLECTOR_DOMAIN;
}

}  // namespace zelk::output
