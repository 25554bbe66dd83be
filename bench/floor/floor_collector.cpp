// A collector for the output floor benchmark: the development collector's
// protocol (TLS; the token line, answered; then one short answer per document
// line), in native code so that the collector is not what limits a run.
// Nothing is stored: each document line is answered and counted.
//
//   floor_collector CERT KEY EXPECTED
//
// Listens on 127.0.0.1 at a port of the system's choosing and prints
// "port N". Serves each connection on a thread of its own; when a
// connection has received EXPECTED documents it prints "done BYTES NANOS":
// the length of its last document and the time from the first document's
// arrival to the last one's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tls_line.h"

namespace {

using zelk::bench::die;

constexpr char kReply[] = "OK\r\n";
std::mutex print_lock;

void serve(SSL_CTX* ctx, int fd, long expected) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    zelk::bench::LineReader lines(ssl);
    std::string_view line;
    long documents = 0;
    std::chrono::steady_clock::time_point first;
    if (lines.next(line) && SSL_write(ssl, kReply, sizeof kReply - 1) > 0) {  // the token
      while (lines.next(line)) {
        if (SSL_write(ssl, kReply, sizeof kReply - 1) <= 0) break;
        if (documents++ == 0) first = std::chrono::steady_clock::now();
        if (documents == expected) {
          const auto elapsed = std::chrono::steady_clock::now() - first;
          std::lock_guard<std::mutex> guard(print_lock);
          std::printf("done %zu %lld\n", line.size(),
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
          std::fflush(stdout);
        }
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: floor_collector CERT KEY EXPECTED");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    die("cannot load the certificate and key");
  }
  const long expected = std::strtol(argv[3], nullptr, 10);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("cannot listen on 127.0.0.1");
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, ctx, fd, expected).detach();
  }
}
