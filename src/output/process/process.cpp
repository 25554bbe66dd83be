// The output's process-wide objects and their fork handlers, in one place.
//
// fork() runs the prepare handlers in the reverse order of their
// registration and the parent and child handlers in that order. The
// logger's line lock registers its own handler (the logger stands below the
// output and serves processes that never activate); it is made before ours,
// so that our prepare runs first:
//   1. the activations' records are locked first: starting a worker takes
//      the life's lock under this one;
//   2. the workers' life holds every worker out of active work: after this,
//      no worker thread holds a TLS, queue or logger lock, and none will
//      take one until fork() is over;
//   3. the queue (and its freeing thread's list) and the SIGTERM hold are
//      locked, so that no other thread holds them either;
//   4. the logger's line lock (its own handler).
// The parent releases them in reverse. The child starts with an empty queue,
// no worker, and the parent's activations waiting for its first need.
#include <pthread.h>

#include <chrono>

#include "logging/log.h"
#include "output/process/activations.h"
#include "output/process/termination_hold.h"
#include "output/queue/output_queue.h"
#include "output/worker/worker_life.h"

namespace zelk::output {
namespace {

// How long fork() waits for active workers. Active work never blocks (every
// wait is outside the gate), so this only bounds a pathological case.
constexpr std::chrono::seconds kForkHoldLimit{5};

struct ProcessOutput {
  OutputQueue queue;
  WorkerLife life;
  Activations activations;
};

void prepare_fork();
void after_fork_in_parent();
void after_fork_in_child();

ProcessOutput& process_output() {
  static ProcessOutput* const made = [] {
    logging::prepare_line_lock();
    auto* created = new ProcessOutput();
    (void)pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child);
    return created;
  }();
  return *made;
}

void prepare_fork() {
  ProcessOutput& output = process_output();
  output.activations.lock_for_fork();
  output.life.hold(kForkHoldLimit);
  output.queue.lock_for_fork();
  TerminationHold::lock_for_fork();
}

void after_fork_in_parent() {
  ProcessOutput& output = process_output();
  TerminationHold::unlock_after_fork();
  output.queue.unlock_after_fork();
  output.life.resume();
  output.activations.unlock_after_fork();
}

void after_fork_in_child() {
  ProcessOutput& output = process_output();
  TerminationHold::reset_in_child();
  output.queue.reset_in_child();
  output.life.reset_in_child();
  output.activations.reset_in_child();
}

}  // namespace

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
