// Blocking or non-blocking mode of a socket.
#pragma once

namespace zelk::output {

// False (errno set) when the mode could not be read or changed.
bool set_nonblocking(int fd, bool on) noexcept;

}  // namespace zelk::output
