/*
 * Starts output workers and keeps a record of each one's token line and address, so that a forked
 * child can start its own copies. After a fork, reset_in_child() only marks the records as
 * inherited; then either start_inherited_slow() starts a worker for each live record, or
 * activate() drops them in favour of its own. Each worker reports its end by id, and mutex_ guards
 * the records.
 */
#include "output/activations.h"

#include <exception>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "output/collector_output.h"
#include "output/exit_flush.h"
#include "output/worker_life.h"
#include "output/worker_signals.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

void run_worker(ZelkCollectorOutput output, std::uint64_t id) noexcept;

}  // namespace

bool Activations::activate(std::string token_line, std::string address) noexcept {
  try {
    register_exit_flush();
    std::lock_guard<std::mutex> guard(mutex_);
    // A child that asks for its own workers gets those alone.
    if (inherited_.exchange(false)) records_.clear();
    records_.push_back(Record{next_id_++, std::move(token_line), std::move(address)});
    if (start_locked(records_.back())) return true;
    records_.pop_back();
  } catch (const std::exception& error) {
    ZELK_LOG(Level::Error, kTargetOutput,
             "Unable to start the output worker thread: ", error.what());
  }
  return false;
}

// Needs mutex_ held. The strings are copied, not moved, because the record must still hold them
// for a later start in a child.
bool Activations::start_locked(Record& record) noexcept {
  try {
    ZelkCollectorOutput output(record.address, record.token_line, WorkerHandle(worker_life()));
    std::thread(run_worker, std::move(output), record.id).detach();
    return true;
  } catch (const std::exception& error) {
    ZELK_LOG(Level::Error, kTargetOutput,
             "Unable to start the output worker thread: ", error.what());
  } catch (...) {
    ZELK_LOG(Level::Error, kTargetOutput, "Unable to start the output worker thread");
  }
  return false;
}

void Activations::start_inherited_slow() noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!inherited_.exchange(false)) return;  // another thread was first
  for (Record& record : records_) {
    // The new worker cannot get through ended() until mutex_ is released, so the mark of one that
    // stops at once is set after this assignment and not overwritten by it.
    if (!record.ended) record.ended = !start_locked(record);
  }
}

void Activations::ended(std::uint64_t id) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Record& record : records_) {
    if (record.id == id) record.ended = true;
  }
}

std::size_t Activations::live() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t count = 0;
  for (const Record& record : records_) count += record.ended ? 0 : 1;
  return count;
}

// Expects mutex_ to be locked already and unlocks it. No thread is started here. With one ended
// and one live record, inherited_ becomes true and a later start skips the ended one.
void Activations::reset_in_child() noexcept {
  bool any = false;
  for (const Record& record : records_) any = any || !record.ended;
  inherited_.store(any);
  mutex_.unlock();
}

namespace {

void run_worker(ZelkCollectorOutput output, std::uint64_t id) noexcept {
  block_sigpipe_on_this_thread();
  try {
    output.start();
  } catch (const std::exception& error) {
    // Only memory exhaustion gets here; ending the thread beats ending the host.
    ZELK_LOG(Level::Error, kTargetOutput, "Output worker stopped: ", error.what());
  } catch (...) {
    ZELK_LOG(Level::Error, kTargetOutput, "Output worker stopped");
  }
  // Still counted as a worker here, so a fork() waits for this to finish.
  activations().ended(id);
}

}  // namespace

}  // namespace zelk::output
