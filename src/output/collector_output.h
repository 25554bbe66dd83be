// The output worker: keeps one authenticated collector connection and sends
// every queued document over it, one line each, waiting for each reply.
#pragma once

#include <chrono>
#include <string>

#include "output/collector_connection.h"

namespace zelk::output {

struct WorkerTimings {
  // Wait before each reconnection, the first one included.
  std::chrono::milliseconds reconnect_wait = std::chrono::seconds(10);
  // Pause when the queue is empty; appenders do not signal.
  std::chrono::milliseconds idle_poll = std::chrono::milliseconds(400);
};

class ZelkCollectorOutput {
 public:
  ZelkCollectorOutput(std::string address, std::string token_line, ConnectionSettings settings = {},
                      WorkerTimings timings = {});

  // The worker loop. Returns only when the first connection cannot be made;
  // once connected it never gives up.
  void start();

  // A new authenticated connection, or the error of the last attempt.
  Result<TlsConnection> recreate_stream();

 private:
  std::string address_;
  std::string token_line_;
  ConnectionSettings settings_;
  WorkerTimings timings_;
};

}  // namespace zelk::output
