// One TLS client connection over a non-blocking TCP socket. Every wait for
// the socket happens outside the TLS library, through the worker's handle,
// so that no thread ever blocks inside TLS code (see worker_life.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "output/life/worker_life.h"
#include "output/net/outcome.h"
#include "output/net/unique_fd.h"
#include "output/tls/tls_context.h"

namespace zelk::output {

class TlsConnection {
 public:
  // Runs the handshake over the connected socket. Succeeds only when the
  // peer's certificate has been verified for the name the ssl was made for.
  // Each later send or receive gives up after io_timeout. A stop during the
  // handshake is a Stopped failure, anything else a Closed or Failed one.
  static Outcome<TlsConnection> handshake(UniqueFd socket, SslPtr ssl, WorkerHandle& worker,
                                          std::chrono::milliseconds io_timeout);

  TlsConnection(TlsConnection&&) noexcept = default;
  TlsConnection& operator=(TlsConnection&& other) noexcept;

  // Writes every byte, over as many records as it takes. The records are
  // gathered and sent together, kGatherBytes at most per system call. The
  // bytes written once every one has been handed to the socket; otherwise
  // Closed, Failed or Stopped, with part of them perhaps gone out.
  Outcome<std::size_t> write_all(std::string_view bytes);
  static constexpr int kGatherBytes = 128 * 1024;

  // One read of at most capacity bytes: the bytes read, or Closed, Failed
  // or Stopped. A peer that closes the TCP connection without a TLS
  // close notification has ended the stream (Closed); a reset has not.
  Outcome<std::size_t> read_once(char* buffer, std::size_t capacity);

  // Reads and drops whatever has already arrived, without waiting: bytes the
  // TLS layer holds and bytes the socket has ready. The bytes dropped, once
  // nothing more is waiting (or after kMaxDiscardBytes, against a peer that
  // never pauses); else Closed or Failed. Never Stopped: it never waits.
  Outcome<std::size_t> discard_waiting_bytes();

  static constexpr std::size_t kMaxDiscardBytes = std::size_t{1} << 20;

  // Closing frees the TLS state, then the socket, without a close notification.
  ~TlsConnection() = default;

 private:
  TlsConnection(UniqueFd socket, SslPtr ssl, WorkerHandle& worker,
                std::chrono::milliseconds io_timeout) noexcept
      : socket_(std::move(socket)),
        ssl_(std::move(ssl)),
        worker_(&worker),
        io_timeout_(io_timeout) {}

  // Sends what the gathering buffer holds, waiting for the socket outside
  // the TLS library whenever it is full.
  Outcome<void> flush_gathered(WorkerLife::Clock::time_point deadline);

  // Declared first so that it is closed after the TLS state is freed.
  UniqueFd socket_;
  SslPtr ssl_;
  WorkerHandle* worker_;
  std::chrono::milliseconds io_timeout_;
};

}  // namespace zelk::output
