#include "logging/line_sink.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zelk::logging {

namespace {

// Whether `fd` can take a write now. A pipe polls writable while it has room
// for at least PIPE_BUF bytes, so a piece of that size then goes in whole.
bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    // An error or hang-up shows as ready: the write then reports it.
    return ready > 0;
  }
}

}  // namespace

long LineSink::write_now(int fd, std::string_view data, int& error) {
  std::size_t done = 0;
  while (done < data.size() && writable_now(fd)) {
    const std::size_t piece = std::min<std::size_t>(data.size() - done, PIPE_BUF);
    const ssize_t written = ::write(fd, data.data() + done, piece);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // a non-blocking descriptor, full
      error = errno;
      return -1;
    }
    done += static_cast<std::size_t>(written);
  }
  return static_cast<long>(done);
}

LineSink::Outcome LineSink::offer(int fd, std::string_view text, int& error) {
  if (!unfinished_.empty()) {
    const long written = write_now(fd, unfinished_, error);
    if (written < 0) {
      unfinished_.clear();  // the descriptor is broken: what was left cannot follow
      return Outcome::Failed;
    }
    unfinished_.erase(0, static_cast<std::size_t>(written));
    if (!unfinished_.empty()) {
      ++dropped_;
      return Outcome::Dropped;
    }
  }
  const long written = write_now(fd, text, error);
  if (written < 0) return Outcome::Failed;
  if (written == 0 && !text.empty()) {
    ++dropped_;
    return Outcome::Dropped;
  }
  unfinished_.assign(text.substr(static_cast<std::size_t>(written)));
  return Outcome::Taken;
}

}  // namespace zelk::logging
