// The output worker: keeps one authenticated collector connection and sends
// every queued document over it, one line each, waiting for each reply.
// Workers that hold a seat of a ConnectionScaler open extra workers while a
// backlog waits (connection_scaler.h); an extra one ends when it is no
// longer needed or loses its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "output/life/worker_life.h"
#include "output/life/worker_scheduling.h"
#include "output/queue/output_queue.h"
#include "output/worker/backoff.h"
#include "output/worker/collector_connection.h"
#include "output/worker/connection_scaler.h"

namespace zelk::output {

struct WorkerTimings {
  // Wait before each reconnection, the first one included.
  std::chrono::milliseconds reconnect_wait = std::chrono::seconds(10);
  // Pause when the queue is empty; appenders do not signal.
  std::chrono::milliseconds idle_poll = std::chrono::milliseconds(400);
  // The back-off of each recreate_stream call.
  BackoffSettings backoff{};
  // An extra worker's connection attempts give up after this long (the
  // asked-for workers go on trying): the backlog can wait for the others.
  std::chrono::milliseconds extra_patience = std::chrono::seconds(10);
};

class ZelkCollectorOutput {
 public:
  // Drains `queue`, the process-wide one unless a test gives its own. The
  // handle is made before the worker's thread starts, so that an exit flush
  // counts the worker from the start. With a `seat`, the worker takes part
  // in its scaler's connections; without one it is the only connection.
  ZelkCollectorOutput(std::string address, std::string token_line, WorkerHandle worker,
                      ConnectionSettings settings = {}, WorkerTimings timings = {},
                      OutputQueue* queue = nullptr,
                      std::optional<ConnectionScaler::Seat> seat = std::nullopt);
  ZelkCollectorOutput(ZelkCollectorOutput&&) = default;

  // The worker: connects, then loops, taking one queued document at a time
  // and sending it. Returns when the first connection fails for good (a
  // refused token, an address or a token that can never work) or when its
  // life tells the workers to stop; at the process's exit it parks instead
  // (worker_life.h). Otherwise it never gives up.
  void start();

  // A new authenticated connection (connect_with_backoff), or the failure of
  // the last attempt; Stopped when the workers were told to stop meanwhile.
  Outcome<TlsConnection> recreate_stream();

 private:
  // The steps of the worker's loop. Each says what the loop does next: Done,
  // go on; Failed, begin the next pass with a reconnection; Stopped (told to
  // stop), Closed (an extra worker's part is over) or Refused (the first
  // connection can never work), return.

  // The first connection, into `current`: Done; Failed (logged), an outage
  // the loop waits out.
  Status connect_first(std::optional<TlsConnection>& current);

  // After the reconnection wait, replaces the connection (or makes one, if
  // there is none), unless a flush has begun meanwhile and there is one to
  // send on. Done with a connection in `current`; Failed when the attempts
  // failed.
  Status wait_and_reconnect(std::optional<TlsConnection>& current);
  // Takes one entry and sends it over `current`, or pauses when the queue is
  // empty. Failed (with `current` closed) when the connection was lost.
  Status send_next_document(std::optional<TlsConnection>& current);
  // The queue was found empty: pauses, unless this extra worker ends now.
  Status pause_while_empty();
  void note_failed_attempt(const Failure& error);
  void note_connected();
  void note_connection_lost();
  bool extra() const noexcept { return seat_ && seat_->extra(); }
  // After an acknowledged exchange that took `took`: opens another worker
  // when the backlog asks for one.
  void after_exchange(std::chrono::steady_clock::duration took);
  // The queue was found empty: whether this extra worker should end now.
  bool no_longer_needed();
  void open_extra_worker();

  std::string address_;
  std::string token_line_;
  WorkerHandle worker_;
  ConnectionSettings settings_;
  WorkerTimings timings_;
  OutputQueue* queue_;
  // Since when documents cannot go out, and whether that outage was logged.
  std::optional<std::chrono::steady_clock::time_point> down_since_;
  bool outage_reported_ = false;
  // Whether its wake-ups may pre-empt the host's threads (worker_scheduling.h).
  WakeScheduling scheduling_;
  // When this worker began or last sent a document.
  std::chrono::steady_clock::time_point last_busy_ = std::chrono::steady_clock::now();
  // Declared after worker_: given back first, while the worker is still
  // counted active (so that fork() never finds the scaler's lock taken).
  std::optional<ConnectionScaler::Seat> seat_;
};

// Runs `output` on a detached thread of its own, started with the
// asynchronous signals blocked (worker_signals.h). `ended`, when given, is
// set as the worker returns, or ends on an unexpected error (logged). False
// when no thread could start; `report` says whether that is logged.
bool start_worker_thread(ZelkCollectorOutput output,
                         std::shared_ptr<std::atomic<bool>> ended = nullptr,
                         bool report = true) noexcept;

}  // namespace zelk::output
