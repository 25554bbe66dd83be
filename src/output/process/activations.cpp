#include "output/process/activations.h"

#include <exception>
#include <utility>

#include "logging/log.h"
#include "output/life/worker_life.h"
#include "output/process/exit_flush.h"
#include "output/worker/collector_output.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

}  // namespace

bool Activations::activate(std::string token_line, std::string address) noexcept {
  try {
    note_activated();
    auto record = std::make_shared<Record>();
    record->token_line = std::move(token_line);
    record->address = std::move(address);
    std::lock_guard<std::mutex> guard(mutex_);
    // A child that asks for its own workers gets those alone.
    if (inherited_.exchange(false)) records_.clear();
    // A record joins the list only once its thread has started, so a forked child never starts one
    // that failed here.
    if (!start_locked(record)) return false;
    records_.push_back(std::move(record));
    return true;
  } catch (const std::exception& error) {
    ZELK_LOG(Level::Error, kTargetOutput,
             "Unable to start the output worker thread: ", error.what());
  }
  return false;
}

bool Activations::start_locked(const std::shared_ptr<Record>& record) noexcept {
  try {
    ZelkCollectorOutput output(record->address, record->token_line, WorkerHandle(worker_life()), {},
                               {}, nullptr, scaler_.asked_seat());
    return start_worker_thread(std::move(output), record->ended);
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
  for (const auto& record : records_) {
    if (!record->ended->load() && !start_locked(record)) record->ended->store(true);
  }
}

void Activations::reset_in_child() noexcept {
  bool any = false;
  for (const auto& record : records_) any = any || !record->ended->load();
  scaler_.reset_in_child();
  inherited_.store(any);
  mutex_.unlock();
}

}  // namespace zelk::output
