// The workers this process asked for, by token and address, so that a
// forked child gets as many of its own. A child inherits the parent's memory
// but none of its threads: without this, a pre-forking server that
// activates before it forks (uWSGI's default, gunicorn --preload, a
// multiprocessing or Celery pool) would record in every child and send from
// none.
//
// A child starts its workers at its first need (a document queued, a flush,
// its exit), never inside fork(): a child that records nothing starts
// nothing, and fork stays cheap. A child that calls activate before that
// gets only the workers it asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/worker/connection_scaler.h"

namespace zelk::output {

class Activations {
 public:
  // `limits` bound the connections that the workers open beyond the ones
  // activate asks for (connection_scaler.h).
  explicit Activations(ScalingLimits limits = {}) : scaler_(limits) {}
  Activations(const Activations&) = delete;
  Activations& operator=(const Activations&) = delete;

  // Records one worker and starts its thread; the worker opens more as a
  // backlog needs. False when the thread could not start (logged).
  bool activate(std::string token_line, std::string address) noexcept;

  // Starts the parent's workers in a forked child, once; nothing to do
  // (one relaxed load) anywhere else.
  void start_inherited() noexcept {
    if (inherited_.load(std::memory_order_relaxed)) start_inherited_slow();
  }
  // Whether this process waits to start inherited workers; for tests.
  bool inherited_pending() const noexcept { return inherited_.load(); }

  // The process's open connections.
  const ConnectionScaler& scaler() const noexcept { return scaler_; }

  // Fork handlers (process.cpp): the lock is held across fork(), taken
  // before the workers' life is held, as starting a worker takes the life's
  // lock under this one. The child keeps the records, which now wait for
  // its first need, and starts with the connections they ask for, not with
  // the ones the parent had opened for its backlog.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void reset_in_child() noexcept;

 private:
  struct Record {
    std::string token_line;
    std::string address;
    // Set by the worker's thread as it returns for good (refused token,
    // unusable address, stopped), without the lock, which fork() may hold
    // while it waits for that thread: a child does not start that one again.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };

  bool start_locked(const std::shared_ptr<Record>& record) noexcept;
  void start_inherited_slow() noexcept;

  ConnectionScaler scaler_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Record>> records_;
  std::atomic<bool> inherited_{false};
};

// The process's one record, made on first use and never destroyed
// (process.cpp).
Activations& activations();

}  // namespace zelk::output
