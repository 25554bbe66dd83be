// The floor for the output worker: the least a client can do to send each
// document in its own exchange over one TLS connection. It writes the
// document and CR LF, reads one answer, and goes on to the next; nothing
// else (no queue, no JSON writing, no draining of stray reply bytes).
//
//   floor_client HOST PORT SERVER_NAME TOKEN DOCUMENT_FILE COUNT
//
// The certificate is checked against OpenSSL's default paths (SSL_CERT_FILE
// overrides them), for SERVER_NAME, as the worker does. Prints one line of
// JSON: the thread's CPU time (CLOCK_THREAD_CPUTIME_ID) from before the
// connection to the last answer, the CPU time of the exchanges alone, and
// the wall time from the first document's write to the last answer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "tls_line.h"

namespace {

using zelk::bench::die;

std::int64_t nanos(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int connect_to(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) die("cannot resolve the host");
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) die("cannot connect");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void write_all(SSL* ssl, const std::string& bytes) {
  if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) !=
      static_cast<int>(bytes.size())) {
    die("write failed");
  }
}

void read_answer(SSL* ssl) {
  char answer[128];
  if (SSL_read(ssl, answer, sizeof answer) <= 0) die("no answer");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) die("usage: floor_client HOST PORT SERVER_NAME TOKEN DOCUMENT_FILE COUNT");
  std::ifstream file(argv[5], std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  line += "\r\n";
  const long count = std::strtol(argv[6], nullptr, 10);

  const std::int64_t cpu_start = nanos(CLOCK_THREAD_CPUTIME_ID);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) die("no TLS context");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, argv[3]);
  SSL_set1_host(ssl, argv[3]);
  SSL_set_fd(ssl, connect_to(argv[1], argv[2]));
  if (SSL_connect(ssl) != 1) die("handshake failed");
  write_all(ssl, std::string(argv[4]) + "\r\n");
  char token_answer[10];
  if (SSL_read(ssl, token_answer, sizeof token_answer) <= 0) die("token refused");

  const std::int64_t cpu_exchanges = nanos(CLOCK_THREAD_CPUTIME_ID);
  const std::int64_t wall_start = nanos(CLOCK_MONOTONIC);
  for (long i = 0; i < count; ++i) {
    write_all(ssl, line);
    read_answer(ssl);
  }
  const std::int64_t wall_end = nanos(CLOCK_MONOTONIC);
  const std::int64_t cpu_end = nanos(CLOCK_THREAD_CPUTIME_ID);
  std::printf(
      "{\"documents\": %ld, \"cpu_ns\": %lld, \"exchange_cpu_ns\": %lld, \"wall_ns\": %lld}\n",
      count, static_cast<long long>(cpu_end - cpu_start),
      static_cast<long long>(cpu_end - cpu_exchanges),
      static_cast<long long>(wall_end - wall_start));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return 0;
}
