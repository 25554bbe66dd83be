// The workers' life: which waits the exit flush sits out, what stop, close
// and fork's hold do to a worker in each kind of wait.
#include "output/life/worker_life.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "output/queue/output_queue.h"

namespace zelk::output {
namespace {

using namespace std::chrono_literals;
using Clock = WorkerLife::Clock;

// Far enough that a wait which ignores its wake-up hangs the test instead.
Clock::time_point never() {
  return Clock::now() + 1h;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// A connected pair of sockets: the worker waits on `ours`, nothing ever
// arrives unless the test writes to `theirs`.
struct SocketPair {
  int ours = -1;
  int theirs = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~SocketPair() {
    ::close(ours);
    ::close(theirs);
  }
};

TEST(WorkerLife, TheFlushWaitsOnlyForWorkersThatCanStillDeliver) {
  const struct {
    WorkerState state;
    bool waited_for;
  } cases[] = {
      {WorkerState::BackingOff, false}, {WorkerState::Resolving, true},
      {WorkerState::Connecting, true},  {WorkerState::Handshake, true},
      {WorkerState::Token, true},       {WorkerState::Idle, true},
      {WorkerState::Writing, true},     {WorkerState::WaitingReply, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(to_string(row.state));
    WorkerLife life;
    WorkerHandle worker(life);
    worker.enter_state(row.state);
    const auto started = Clock::now();
    EXPECT_FALSE(life.flush(started + 300ms, [] { return false; }));
    EXPECT_EQ(Clock::now() - started >= 300ms, row.waited_for);
  }
}

// Flushes come from any thread, and an idle worker must not sleep through
// one that began after it last looked, even if that flush has ended by the
// time it sleeps (it found nothing queued, but the worker may have taken
// nothing either).
TEST(WorkerLife, OverlappingFlushesAndAPauseThatStartsAfterOneBegan) {
  WorkerLife life;
  WorkerHandle handle(life);
  handle.enter_state(WorkerState::Idle);
  EXPECT_FALSE(handle.look_for_flush());

  std::atomic<bool> first_drained{false};
  std::thread first([&] { (void)life.flush(never(), [&] { return first_drained.load(); }); });
  ASSERT_TRUE(eventually([&] { return life.flushing(); }));
  EXPECT_TRUE(life.flush(never(), [] { return true; }));  // a second one, done at once
  EXPECT_TRUE(life.flushing());                           // the first is still under way
  first_drained = true;
  first.join();
  EXPECT_FALSE(life.flushing());

  // Both began after the look: the pause returns at once instead of in an hour.
  EXPECT_EQ(handle.sleep_for(1h, /*wake_on_flush=*/true).status(), Status::Done);
  EXPECT_FALSE(handle.look_for_flush());
}

// Handles are made before their threads start, as activate does, so that a
// flush counts the worker from the start.
TEST(WorkerLife, TheFlushEndsWhenDrainedOrWhenItsWorkerGivesUp) {
  WorkerLife life;
  std::atomic<bool> drained{false};
  std::thread worker([&drained, handle = WorkerHandle(life)]() mutable {
    handle.enter_state(WorkerState::Idle);
    // A connected worker waits for a flush, sends, and empties the queue.
    if (!handle.sleep_for(1h, /*wake_on_flush=*/true)) return;
    drained = true;
    handle.enter_state(WorkerState::Idle);
    (void)handle.sleep_for(1h, /*wake_on_flush=*/false);
  });
  EXPECT_TRUE(life.flush(never(), [&] { return drained.load(); }));
  EXPECT_FALSE(life.flushing());  // it ends with the flush

  // Its connection lost, a worker backs off: nothing left to wait for.
  WorkerLife other;
  std::thread lost([handle = WorkerHandle(other)]() mutable {
    handle.enter_state(WorkerState::Writing);
    std::this_thread::sleep_for(50ms);
    handle.enter_state(WorkerState::BackingOff);
    (void)handle.sleep_for(1h, /*wake_on_flush=*/false);
  });
  EXPECT_FALSE(other.flush(never(), [] { return false; }));
  life.stop_workers();
  other.stop_workers();
  worker.join();
  lost.join();
}

TEST(WorkerLife, StopEndsEveryKindOfWaitStoppedAndTheWorkerEnds) {
  WorkerLife life;
  SocketPair pair;
  std::atomic<int> stopped{0};
  std::atomic<bool> stop_sent{false};
  // Each wait reports whether it ended Stopped; the worker then returns.
  auto run = [&](auto wait) {
    return std::thread([&, wait] {
      WorkerHandle handle(life);
      if (wait(handle)) ++stopped;
    });
  };
  std::thread waits[] = {
      run([](WorkerHandle& h) {
        return h.sleep_for(1h, /*wake_on_flush=*/false).status() == Status::Stopped;
      }),
      run([&](WorkerHandle& h) {
        return h.wait_socket(pair.ours, POLLIN, never()).status() == Status::Stopped;
      }),
      // A name lookup that only ends after the stop: the worker never runs on.
      run([&](WorkerHandle& h) {
        return h.outside([&] {
                  while (!stop_sent.load()) std::this_thread::sleep_for(1ms);
                  return Outcome<int>(0);
                }).status() == Status::Stopped;
      }),
  };
  std::this_thread::sleep_for(50ms);
  life.stop_workers();
  stop_sent = true;
  for (auto& thread : waits) thread.join();
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(life.count(WorkerState::Ended), 3u);
}

TEST(WorkerLife, CloseWaitsForActiveWorkAndParksEveryWorkerAtItsNextWait) {
  // Never destroyed: parked workers wait on it until the test process ends.
  static WorkerLife* const life = new WorkerLife();
  static SocketPair* const pair = new SocketPair();
  static std::atomic<bool> active_work_done{false};
  static std::atomic<int> returned{0};

  std::thread sleeping([] {
    WorkerHandle handle(*life);
    handle.enter_state(WorkerState::BackingOff);
    (void)handle.sleep_for(1h, false);
    ++returned;
  });
  std::thread polling([] {
    WorkerHandle handle(*life);
    handle.enter_state(WorkerState::WaitingReply);
    (void)handle.wait_socket(pair->ours, POLLIN, never());
    ++returned;
  });
  std::thread busy([] {
    WorkerHandle handle(*life);
    handle.enter_state(WorkerState::Handshake);
    // Stands in for a trust store being read: active, not in any wait.
    std::this_thread::sleep_for(200ms);
    active_work_done = true;
    (void)handle.wait_socket(pair->ours, POLLIN, never());
    ++returned;
  });
  std::this_thread::sleep_for(50ms);

  const auto started = Clock::now();
  life->close(never());
  EXPECT_TRUE(active_work_done.load());  // close returned only after it
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(eventually([] { return life->count(WorkerState::Parked) == 3; }));
  // Even with something to read, a parked worker never comes back.
  ASSERT_EQ(::write(pair->theirs, "x", 1), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), 0);
  EXPECT_TRUE(life->closed());
  sleeping.detach();
  polling.detach();
  busy.detach();
}

TEST(WorkerLife, CloseLetsAnExchangeUnderWaySettleAndBeginsNoOther) {
  // Never destroyed: parked workers wait on it until the test process ends.
  static WorkerLife* const life = new WorkerLife();
  static SocketPair* const pair = new SocketPair();
  static std::atomic<bool> reply_seen{false};
  static std::atomic<bool> took_another{false};

  std::thread awaiting([] {
    WorkerHandle handle(*life);
    handle.enter_state(WorkerState::WaitingReply);
    reply_seen = handle.wait_socket(pair->ours, POLLIN, never()).has_value();
    handle.enter_state(WorkerState::Idle);  // would take the next document
    took_another = true;
  });
  std::thread idle([] {
    WorkerHandle handle(*life);
    handle.enter_state(WorkerState::Idle);
    (void)handle.sleep_for(1h, true);
    took_another = true;
  });
  std::this_thread::sleep_for(50ms);

  std::thread closing([] { life->close(Clock::now() + 10s); });
  // The idle worker parks at once; the one awaiting its reply waits on, and
  // its reply comes within the grace.
  EXPECT_TRUE(eventually([] { return life->count(WorkerState::Parked) == 1; }));
  ASSERT_EQ(::write(pair->theirs, "x", 1), 1);
  EXPECT_FALSE(WorkerHandle::join(*life).has_value());  // no new worker either
  closing.join();
  EXPECT_TRUE(reply_seen.load());
  EXPECT_TRUE(eventually([] { return life->count(WorkerState::Parked) == 2; }));
  EXPECT_FALSE(took_another.load());
  EXPECT_TRUE(life->closed());
  awaiting.detach();
  idle.detach();
}

TEST(WorkerLife, HoldWaitsActiveWorkersOutAndKeepsThemOutUntilResumed) {
  WorkerLife life;
  std::atomic<bool> in_active_work{false};
  std::atomic<bool> resumed_work{false};
  std::atomic<bool> release{false};
  std::thread worker([&] {
    WorkerHandle handle(life);
    in_active_work = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    in_active_work = false;
    (void)handle.sleep_for(10ms, false);  // leaves, then asks to run again
    resumed_work = true;
  });
  ASSERT_TRUE(eventually([&] { return in_active_work.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  life.hold(10s);  // returns once the worker is out of active work
  EXPECT_FALSE(in_active_work.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resumed_work.load());  // held at the gate
  life.resume();
  worker.join();
  releaser.join();
  EXPECT_TRUE(resumed_work.load());
}

}  // namespace
}  // namespace zelk::output
