// Linked into a wheel's module only (cmake/private_deps.cmake).
//
// GCC 12's static libstdc++ was built against glibc 2.36, and its
// std::random_device calls getentropy (glibc 2.25) and arc4random (2.36).
// A wheel targets glibc 2.17, so the module brings its own, hidden: the
// kernel's getrandom, or /dev/urandom on a kernel older than 3.17.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool read_urandom(unsigned char* out, std::size_t length) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (length > 0) {
    const ssize_t got = read(fd, out, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return false;
    }
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  close(fd);
  return true;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name libstdc++ calls
extern "C" __attribute__((visibility("hidden"))) int getentropy(void* buffer, std::size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const long got = syscall(SYS_getrandom, out, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOSYS) return read_urandom(out, length) ? 0 : -1;
    if (got <= 0) return -1;
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  return 0;
}

// glibc's never fails; neither may this one, so no entropy at all ends the
// process rather than hand out a predictable number.
extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() {
  std::uint32_t value = 0;
  if (getentropy(&value, sizeof value) != 0) std::abort();
  return value;
}
