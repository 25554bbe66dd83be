// The output's steps across fork(), registered by the module with the other
// subsystems' (init/process_hooks.cpp says in which order, and why).
//
// prepare_fork takes, in this order: the activations' records (starting a
// worker takes the workers' lock under theirs); the workers, held out of
// active work, so that no worker thread holds a TLS, queue or logger lock
// nor takes one until fork() is over; the queue with its freeing thread's
// list; the SIGTERM hold, then the SIGTERM watch (a hold changes SIGTERM's
// action under the watch's lock). The parent lets them go in reverse. The child
// starts with an empty queue, no worker, and the parent's activations and
// SIGTERM watch waiting for its first need (activations.h,
// termination_watch.h).
#pragma once

namespace zelk::output {

// Makes the output's process-wide objects (the queue, the workers' life, the
// activations, which read ZELKAGENT_MAX_CONNECTIONS) now, on the importing
// thread, so that a fork() in another thread never catches one half made.
void make_process_objects() noexcept;

void prepare_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

}  // namespace zelk::output
