// The output worker: keeps one authenticated collector connection and sends
// every queued document over it, one line each, waiting for each reply.
#pragma once

#include <chrono>
#include <string>

#include "output/backoff.h"
#include "output/collector_connection.h"
#include "output/output_queue.h"

namespace zelk::output {

struct WorkerTimings {
  // Wait before each reconnection, the first one included.
  std::chrono::milliseconds reconnect_wait = std::chrono::seconds(10);
  // Pause when the queue is empty; appenders do not signal.
  std::chrono::milliseconds idle_poll = std::chrono::milliseconds(400);
  // The back-off of each recreate_stream call.
  BackoffSettings backoff{};
};

class ZelkCollectorOutput {
 public:
  // Drains `queue`, the process-wide one unless a test gives its own.
  ZelkCollectorOutput(std::string address, std::string token_line, ConnectionSettings settings = {},
                      WorkerTimings timings = {}, OutputQueue* queue = nullptr);

  // The worker loop. Returns when the first connection fails for good (a
  // refused token, an address that can never work) or when the queue tells
  // its workers to stop; otherwise it never gives up.
  void start();

  // A new authenticated connection, or the error of the last attempt.
  Result<TlsConnection> recreate_stream();

 private:
  std::string address_;
  std::string token_line_;
  ConnectionSettings settings_;
  WorkerTimings timings_;
  OutputQueue* queue_;
};

}  // namespace zelk::output
