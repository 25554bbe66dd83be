/*
 * Toggles O_NONBLOCK by rewriting a descriptor's status flags.
 */
#include "output/socket_mode.h"

#include <fcntl.h>

namespace zelk::output {

bool set_nonblocking(int fd, bool on) noexcept {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // F_SETFL replaces the settable flags together, so the others are carried over.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace zelk::output
