#include "output/process/termination_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "output/life/worker_signals.h"
#include "output/process/exit_flush.h"

namespace zelk::output {

std::atomic<bool> inherited_watch_pending{false};

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the action reads it in a signal handler");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the action reads it in a signal handler");

// The pipe's write end, non-blocking; -1 while no thread of this process
// watches. With the process it belongs to, the only state the action reads.
std::atomic<int> wake_fd{-1};
std::atomic<pid_t> wake_pid{0};

// Made before any code runs (std::mutex is constant-initialized and has no
// destructor), so that fork's prepare step never makes it. Guards what
// follows and every change the module makes to SIGTERM's action.
std::mutex watch_lock;
int read_fd = -1;
bool watching = false;           // this process's thread runs
bool taken_at_activate = false;  // activate put the module's action in place for good

void on_termination(int) noexcept {
  const int saved_errno = errno;
  // A child made without the fork handlers (a raw clone) still holds its
  // parent's pipe: the pid tells, and the byte never wakes the parent.
  const int fd = wake_pid.load(std::memory_order_relaxed) == getpid()
                     ? wake_fd.load(std::memory_order_relaxed)
                     : -1;
  const char byte = 'T';
  // A full pipe already holds a byte the thread has not read yet.
  if (fd < 0 || (write(fd, &byte, 1) < 0 && errno != EAGAIN)) {
    // No thread to flush here: the default action, as if the module had
    // never taken it. SIGTERM is blocked until this handler returns, and
    // then it ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(SIGTERM, &fallback, nullptr);
    (void)raise(SIGTERM);
  }
  errno = saved_errno;
}

bool read_action(struct sigaction& current) noexcept {
  return sigaction(SIGTERM, nullptr, &current) == 0;
}

bool is_ours(const struct sigaction& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &on_termination;
}

bool is_default(const struct sigaction& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool set_action(void (*handler)(int)) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0;
}

// Ends the process by SIGTERM as its default action would. When someone
// installed an action of their own after the signal came, it goes to them
// instead, as a signal to the process, the way it would have come.
void end_by_termination() noexcept {
  try {
    std::lock_guard<std::mutex> guard(watch_lock);
    struct sigaction current {};
    if (!read_action(current)) return;
    if (is_ours(current) || is_default(current)) {
      (void)set_action(SIG_DFL);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      (void)pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      (void)raise(SIGTERM);  // a signal to this thread, which lets it through: the end
      return;
    }
  } catch (...) {
    return;  // locking can only fail on a broken mutex
  }
  (void)kill(getpid(), SIGTERM);
}

void watch(int fd) noexcept {
  char bytes[64];
  for (;;) {
    const ssize_t got = read(fd, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the pipe is never closed while this thread runs
    flush_at_termination();
    TerminationAccount account;
    end_by_termination();  // returns only when someone else's action took the signal
  }
}

// Once per process (the child's is its own): the pipe, then the thread.
bool start_locked() noexcept {
  if (watching) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const int flags = fcntl(fds[1], F_GETFL);
  if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    (void)close(fds[0]);
    (void)close(fds[1]);
    return false;
  }
  try {
    ThreadsStartWithSignalsBlocked blocked;
    std::thread(watch, fds[0]).detach();
  } catch (...) {
    (void)close(fds[0]);
    (void)close(fds[1]);
    return false;
  }
  read_fd = fds[0];
  wake_pid.store(getpid());
  wake_fd.store(fds[1]);
  watching = true;
  return true;
}

}  // namespace

void watch_termination() noexcept {
  try {
    std::lock_guard<std::mutex> guard(watch_lock);
    inherited_watch_pending.store(false);
    if (!start_locked()) return;  // SIGTERM keeps the action it has
    struct sigaction current {};
    if (!read_action(current)) return;
    if (is_ours(current)) {
      taken_at_activate = true;  // a hold put it in place; it stays
    } else if (is_default(current)) {
      taken_at_activate = set_action(&on_termination);
    }
    // Any other action is the application's: it wins.
  } catch (...) {
    // As above.
  }
}

void start_inherited_watch_slow() noexcept {
  try {
    std::lock_guard<std::mutex> guard(watch_lock);
    if (!inherited_watch_pending.exchange(false)) return;  // another thread was first
    (void)start_locked();
  } catch (...) {
  }
}

bool replace_default_action() noexcept {
  try {
    std::lock_guard<std::mutex> guard(watch_lock);
    struct sigaction current {};
    if (!read_action(current) || !is_default(current)) return false;
    return set_action(&on_termination);
  } catch (...) {
    return false;
  }
}

void put_back_default_action() noexcept {
  try {
    std::lock_guard<std::mutex> guard(watch_lock);
    struct sigaction current {};
    // Only our own: someone may have installed theirs since.
    if (taken_at_activate || !read_action(current) || !is_ours(current)) return;
    (void)set_action(SIG_DFL);
  } catch (...) {
  }
}

bool termination_action_is_ours() noexcept {
  struct sigaction current {};
  return read_action(current) && is_ours(current);
}

void lock_watch_for_fork() noexcept {
  watch_lock.lock();
}

void unlock_watch_after_fork() noexcept {
  watch_lock.unlock();
}

void reset_watch_in_child() noexcept {
  // The parent's pipe is the parent's: a signal here must never wake its thread.
  if (watching) {
    (void)close(read_fd);
    (void)close(wake_fd.load());
  }
  inherited_watch_pending.store(watching || inherited_watch_pending.load());
  wake_fd.store(-1);
  read_fd = -1;
  watching = false;
  watch_lock.unlock();
}

}  // namespace zelk::output
