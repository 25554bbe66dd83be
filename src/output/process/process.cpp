// The output's process-wide objects and its steps across fork().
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

struct ProcessOutput {
  OutputQueue queue;
  WorkerLife life;
  Activations activations{limits_from_environment()};
};

// Never destroyed: detached workers use it while the process exits.
ProcessOutput& process_output() {
  static ProcessOutput* const made = new ProcessOutput();
  return *made;
}

}  // namespace

void prepare_fork() noexcept {
  ProcessOutput& output = process_output();
  output.activations.lock_for_fork();
  output.life.hold(kForkHoldLimit);
  output.queue.lock_for_fork();
  TerminationHold::lock_for_fork();
  lock_watch_for_fork();
}

void after_fork_in_parent() noexcept {
  ProcessOutput& output = process_output();
  unlock_watch_after_fork();
  TerminationHold::unlock_after_fork();
  output.queue.unlock_after_fork();
  output.life.resume();
  output.activations.unlock_after_fork();
}

void after_fork_in_child() noexcept {
  ProcessOutput& output = process_output();
  reset_watch_in_child();
  TerminationHold::reset_in_child();
  output.queue.reset_in_child();
  output.life.reset_in_child();
  output.activations.reset_in_child();
}

OutputQueue& output_queue() {
  return process_output().queue;
}

WorkerLife& worker_life() {
  return process_output().life;
}

Activations& activations() {
  return process_output().activations;
}

}  // namespace zelk::output
