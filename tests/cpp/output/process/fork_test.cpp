// A pre-forking server forks while the output worker may be inside the queue
// or the logger. The child must not inherit either lock held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "logging/configure.h"
#include "logging/log.h"
#include "output/life/worker_life.h"
#include "output/process/fork_steps.h"
#include "output/queue/output_queue.h"
#include "output/tls/tls_context.h"
#include "support/entries.h"

namespace zelk::output {
namespace {

// The module registers every subsystem's fork steps at import
// (init/process_hooks.cpp); this binary has no module, so its tests register
// the output's and the logger's the same way, in the same order.
void register_fork_steps() {
  static const int registered = pthread_atfork(
      [] {
        prepare_fork();
        logging::lock_lines_for_fork();
      },
      [] {
        logging::unlock_lines_after_fork();
        after_fork_in_parent();
      },
      [] {
        logging::unlock_lines_after_fork();
        after_fork_in_child();
      });
  ASSERT_EQ(registered, 0);
}

class Fork : public ::testing::Test {
 protected:
  void SetUp() override { register_fork_steps(); }
};

// True when the child exited 0 within the deadline; a hung child is killed.
// The deadline only tells a hang from a slow start: forking a sanitized
// process with threads on a loaded machine can take seconds.
bool child_finished(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// GCC 12's AddressSanitizer replaces malloc with an allocator that takes no
// lock across fork(): a child forked while another thread is inside malloc
// inherits that lock held and hangs at its first allocation. (glibc's own
// malloc, the one users run, is made safe across fork.) The tests that fork
// while a thread allocates run in the plain and the ThreadSanitizer builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkWhileAllocatingHangs = true;
#else
constexpr bool kForkWhileAllocatingHangs = false;
#endif

TEST_F(Fork, ChildNeverInheritsQueueOrLogLockHeld) {
  if (kForkWhileAllocatingHangs) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  logging::setup_logging(3);
  int sink = open("/dev/null", O_WRONLY);
  ASSERT_GE(sink, 0);
  logging::set_output_fd(sink);

  // As the module's entry point does: the queue exists before any thread forks.
  (void)output_queue();

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // Stands in for the output worker: takes the queue mutex and the log lock
    // as often as it can, without any interpreter lock.
    while (!stop.load()) {
      output_queue().append(text_entry("document"));
      // Settled as a worker does: an entry taken stays in flight until then.
      if (auto taken = output_queue().take()) {
        output_queue().settle(std::move(*taken), ExchangeOutcome::Acknowledged);
      }
      ZELK_LOG(logging::Level::Trace, logging::kTargetOutput, "In Loop");
    }
  });

  int hung = 0;
  for (int i = 0; i < 300; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      output_queue().append(text_entry("from the child"));
      ZELK_LOG(logging::Level::Warn, logging::kTargetOutput, "child logs");
      _exit(output_queue().take() ? 0 : 2);
    }
    if (!child_finished(pid)) ++hung;
  }
  stop = true;
  busy.join();
  logging::set_output_fd(STDOUT_FILENO);
  close(sink);
  EXPECT_EQ(hung, 0);
}

TEST_F(Fork, ChildStartsWithAnEmptyQueueAndNoWorkerToWaitFor) {
  OutputQueue& queue = output_queue();
  // The parent: documents queued, one in flight, a worker connected.
  for (const char* document : {"a", "b", "c"}) queue.append(text_entry(document));
  auto in_flight = queue.take();
  ASSERT_TRUE(in_flight.has_value());
  std::atomic<bool> connected{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    WorkerHandle handle(worker_life());
    handle.enter_state(WorkerState::Idle);
    connected = true;
    while (!done.load())
      (void)handle.sleep_for(std::chrono::milliseconds(5), /*wake_on_flush=*/false);
  });
  while (!connected.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's entries are the parent's to send; the parent's worker
    // does not exist here, so an exit flush must not wait for it.
    int failures = 0;
    failures += queue.take().has_value();
    failures += !queue.idle();
    failures += queue.held_bytes() != 0;
    queue.append(text_entry("the child's own"));
    failures += worker_life().count(WorkerState::Idle) != 0;
    failures += worker_life().flush(WorkerLife::Clock::now() + std::chrono::hours(1),
                                    [&] { return queue.idle(); });  // at once, false
    auto own = queue.take();
    failures += !own || document_of(*own) != "the child's own";
    _exit(failures == 0 ? 0 : 3);
  }
  EXPECT_TRUE(child_finished(pid));

  // The parent keeps its own.
  queue.settle(std::move(*in_flight), ExchangeOutcome::NotSent);
  std::vector<std::string> left;
  while (auto entry = queue.take()) {
    left.emplace_back(document_of(*entry));
    queue.settle(std::move(*entry), ExchangeOutcome::Acknowledged);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(worker_life().count(WorkerState::Idle), 1u);
  done = true;
  worker.join();
}

// A worker reading the trust store is inside the TLS library, which holds
// its own locks meanwhile: fork() waits it out, so the child can use the
// library at once.
TEST_F(Fork, ChildCanUseTlsWhileTheParentsWorkerIsReadingTheTrustStore) {
  if (kForkWhileAllocatingHangs) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  std::atomic<bool> stop{false};
  std::thread loading([&] {
    WorkerHandle handle(worker_life());
    handle.enter_state(WorkerState::Connecting);
    while (!stop.load()) {
      (void)make_client_context();
      (void)handle.sleep_for(std::chrono::milliseconds(0), /*wake_on_flush=*/false);
    }
  });
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(make_client_context().has_value() ? 0 : 4);
    if (!child_finished(pid)) ++failed;
  }
  stop = true;
  loading.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace zelk::output
