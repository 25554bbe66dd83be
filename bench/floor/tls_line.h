// What the floor client and the native collector share: OpenSSL set-up and
// reading CR LF terminated lines from a TLS connection.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelk::bench {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Reads lines ending in CR LF. Returns false at the end of the stream.
class LineReader {
 public:
  explicit LineReader(SSL* ssl) : ssl_(ssl) {}

  bool next(std::string_view& line) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    std::size_t scanned = 0;
    for (;;) {
      const std::size_t end = buffer_.find("\r\n", scanned);
      if (end != std::string::npos) {
        line = std::string_view(buffer_).substr(0, end);
        consumed_ = end + 2;
        return true;
      }
      scanned = buffer_.empty() ? 0 : buffer_.size() - 1;
      char chunk[64 * 1024];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  SSL* ssl_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace zelk::bench
