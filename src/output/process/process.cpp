// The activations, the output's one process-wide object above the queue and
// the workers' life (each made where it is declared), and the output's steps
// across fork().
#include <chrono>
#include <cstdlib>
#include <string>

#include "logging/log.h"
#include "output/life/worker_life.h"
#include "output/process/activations.h"
#include "output/process/fork_steps.h"
#include "output/process/termination_hold.h"
#include "output/process/termination_watch.h"
#include "output/queue/output_queue.h"

namespace zelk::output {
namespace {

// How long fork() waits for active workers. Active work never blocks (every
// wait is outside the gate), so this only bounds a pathological case.
constexpr std::chrono::seconds kForkHoldLimit{5};

// The cap on open connections, read once, when the module is imported.
ScalingLimits limits_from_environment() {
  ScalingLimits limits;
  const std::string name(kMaxConnectionsVariable);
  const char* text = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) return limits;
  if (auto cap = parse_max_connections(text)) {
    limits.max_connections = *cap;
  } else {
    ZELK_LOG(logging::Level::Warn, logging::kTargetOutput,
             "ZELKAGENT_MAX_CONNECTIONS is not a number from 1 to ", kMostConnections, ": using ",
             limits.max_connections);
  }
  return limits;
}

}  // namespace

// Never destroyed: detached workers use it while the process exits.
Activations& activations() {
  static Activations* const made = new Activations(limits_from_environment());
  return *made;
}

void make_process_objects() noexcept {
  try {
    (void)output_queue();
    (void)worker_life();
    (void)activations();
  } catch (...) {
    // Out of memory: what is missing is made at its first use.
  }
}

void prepare_fork() noexcept {
  activations().lock_for_fork();
  worker_life().hold(kForkHoldLimit);
  output_queue().lock_for_fork();
  TerminationHold::lock_for_fork();
  lock_watch_for_fork();
}

void after_fork_in_parent() noexcept {
  unlock_watch_after_fork();
  TerminationHold::unlock_after_fork();
  output_queue().unlock_after_fork();
  worker_life().resume();
  activations().unlock_after_fork();
}

void after_fork_in_child() noexcept {
  reset_watch_in_child();
  TerminationHold::reset_in_child();
  output_queue().reset_in_child();
  worker_life().reset_in_child();
  activations().reset_in_child();
}

}  // namespace zelk::output
