#include "output/life/worker_life.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "output/net/error_text.h"

namespace zelk::output {
namespace {

int make_wake_fd() noexcept {
  // On failure this is -1: wake() then does nothing and wait_socket() watches the socket alone,
  // noticing a stop only when that wait ends.
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

std::size_t index_of(WorkerState state) noexcept {
  return static_cast<std::size_t>(state);
}

// How long a close lets exchanges under way finish (at most half of its
// time): a reply that comes meanwhile settles its document as delivered,
// instead of leaving it counted lost while the collector has it.
constexpr std::chrono::milliseconds kCloseReplyGrace{250};

// The states of an exchange under way: its document is being written or has
// gone out, and its reply is awaited.
bool in_exchange(WorkerState state) noexcept {
  return state == WorkerState::Writing || state == WorkerState::WaitingReply;
}

}  // namespace

WorkerLife& worker_life() {
  static WorkerLife* const made = new WorkerLife();
  return *made;
}

WorkerLife::WorkerLife() : wake_fd_(make_wake_fd()) {}

WorkerLife::~WorkerLife() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool WorkerLife::flushing() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return flushes_under_way_ > 0;
}

bool WorkerLife::closed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

std::size_t WorkerLife::count(WorkerState state) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return in_state_[index_of(state)];
}

bool WorkerLife::none_can_deliver_locked() const noexcept {
  for (std::size_t index = 0; index < kWorkerStateCount; ++index) {
    if (in_state_[index] > 0 && can_deliver(static_cast<WorkerState>(index))) return false;
  }
  return true;
}

void WorkerLife::close(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!draining_) {
    // First no new work begins, while exchanges under way finish...
    draining_ = true;
    changed_.notify_all();
    pausing_.notify_all();
    const auto now = Clock::now();
    const auto grace = now + std::min<Clock::duration>(kCloseReplyGrace, (deadline - now) / 2);
    changed_.wait_until(lock, grace, [&] { return exchanges_under_way_locked() == 0; });
    // ...then every wait is cut short.
    closed_ = true;
    wake();
    changed_.notify_all();
    pausing_.notify_all();
  }
  changed_.wait_until(lock, deadline, [&] { return closed_ && active_ == 0; });
}

std::size_t WorkerLife::exchanges_under_way_locked() const noexcept {
  return in_state_[index_of(WorkerState::Writing)] + in_state_[index_of(WorkerState::WaitingReply)];
}

void WorkerLife::stop_workers() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    wake();
  }
  changed_.notify_all();
  pausing_.notify_all();
}

// Returns with mutex_ locked, even if workers are still active at the limit, so the same thread
// must go on to resume() or reset_in_child(). held_ matters during the wait, when the mutex is
// free: it keeps workers from entering again.
void WorkerLife::hold(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  held_ = true;
  changed_.wait_for(lock, limit, [&] { return active_ == 0; });
  (void)lock.release();  // resume() or reset_in_child() unlocks
}

void WorkerLife::resume() {
  held_ = false;
  mutex_.unlock();
  changed_.notify_all();
}

void WorkerLife::reset_in_child() noexcept {
  // The parent's workers do not exist here. Their wake-up belongs to the
  // parent: writing to it would wake them there.
  in_state_ = {};
  active_ = 0;
  held_ = false;
  draining_ = false;
  closed_ = false;
  stopping_ = false;
  flushes_under_way_ = 0;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = make_wake_fd();
  // It may count the parent's waiting workers; the old one is abandoned, not
  // destroyed, since destroying it would wait for them.
  ::new (static_cast<void*>(&changed_)) std::condition_variable;
  ::new (static_cast<void*>(&pausing_)) std::condition_variable;
  mutex_.unlock();
}

void WorkerLife::trace_states(WorkerStateTrace trace, void* context) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = trace;
  trace_context_ = context;
}

Outcome<void> WorkerLife::enter(std::unique_lock<std::mutex>& lock, WorkerHandle& worker) {
  for (;;) {
    if (closed_ || (draining_ && !in_exchange(worker.state_))) park(lock, worker);
    if (stopping_) break;
    if (!held_) break;
    changed_.wait(lock);
  }
  ++active_;
  worker.active_ = true;
  // Active while it unwinds: it frees its TLS state on the way out.
  if (stopping_) return Failure::stopped();
  return done();
}

// Never returns, so the worker's stack is not unwound and its destructors do not run. A parked
// worker is not counted in active_ and does not hold up close().
void WorkerLife::park(std::unique_lock<std::mutex>& lock, WorkerHandle& worker) {
  transition_locked(worker, WorkerState::Parked);
  changed_.notify_all();
  for (;;) changed_.wait(lock);
}

void WorkerLife::transition_locked(WorkerHandle& worker, WorkerState next) noexcept {
  const WorkerState from = worker.state_;
  if (from == next) return;
  --in_state_[index_of(from)];
  ++in_state_[index_of(next)];
  worker.state_ = next;
  // Runs with mutex_ held: a trace that calls a locking method of the life or the handle would
  // deadlock.
  if (trace_ != nullptr) trace_(trace_context_, worker, from, next);
}

void WorkerLife::wake() noexcept {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

int WorkerLife::wake_fd() noexcept {
  return wake_fd_;
}

// --- WorkerHandle ---------------------------------------------------------------------------

WorkerHandle::WorkerHandle(WorkerLife& life) : life_(&life) {
  std::lock_guard<std::mutex> guard(life.mutex_);
  ++life.in_state_[index_of(state_)];
  ++life.active_;
  flushes_seen_ = life.flushes_begun_;
}

WorkerHandle::WorkerHandle(WorkerLife& life, Locked) noexcept : life_(&life) {
  ++life.in_state_[index_of(state_)];
  ++life.active_;
  flushes_seen_ = life.flushes_begun_;
}

Outcome<WorkerHandle> WorkerHandle::join(WorkerLife& life) {
  std::lock_guard<std::mutex> guard(life.mutex_);
  if (life.draining_) return Failure::closed({});
  if (life.stopping_) return Failure::stopped();
  return WorkerHandle(life, Locked{});
}

// The counts stay unchanged, as the worker is still the same one. A null life_ makes the source's
// destructor do nothing; the other methods need life_, so they must not be called on the source.
WorkerHandle::WorkerHandle(WorkerHandle&& other) noexcept
    : life_(other.life_),
      state_(other.state_),
      active_(other.active_),
      flushes_seen_(other.flushes_seen_) {
  other.life_ = nullptr;
}

WorkerHandle::~WorkerHandle() {
  if (life_ == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(life_->mutex_);
    if (active_) --life_->active_;
    life_->transition_locked(*this, WorkerState::Ended);
  }
  life_->changed_.notify_all();
}

void WorkerHandle::enter_state(WorkerState next) {
  {
    std::unique_lock<std::mutex> lock(life_->mutex_);
    // A closing life lets exchanges under way finish, but a worker that
    // would begin new work parks here, out of TLS code.
    if (life_->draining_ && next == WorkerState::Idle) {
      if (active_) --life_->active_;
      active_ = false;
      life_->park(lock, *this);
    }
    life_->transition_locked(*this, next);
  }
  life_->changed_.notify_all();
}

// Both values are read under one lock, so a later flush is not missed: if 3 flushes had begun here
// and a fourth begins before sleep_for(), 4 differs from 3 and a sleep with wake_on_flush ends at
// once.
bool WorkerHandle::look_for_flush() {
  std::lock_guard<std::mutex> guard(life_->mutex_);
  flushes_seen_ = life_->flushes_begun_;
  return life_->flushes_under_way_ > 0;
}

WorkerState WorkerHandle::state() const {
  std::lock_guard<std::mutex> guard(life_->mutex_);
  return state_;
}

void WorkerHandle::leave() {
  {
    std::lock_guard<std::mutex> guard(life_->mutex_);
    if (active_) --life_->active_;
    active_ = false;
  }
  life_->changed_.notify_all();
}

Outcome<void> WorkerHandle::enter() {
  std::unique_lock<std::mutex> lock(life_->mutex_);
  return life_->enter(lock, *this);
}

Outcome<void> WorkerHandle::wait_socket(int fd, short events,
                                        WorkerLife::Clock::time_point deadline) {
  leave();
  pollfd watched[2] = {{fd, events, 0}, {life_->wake_fd(), POLLIN, 0}};
  const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
  // The error number of a failed wait; ETIMEDOUT until the socket is ready.
  int error = ETIMEDOUT;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WorkerLife::Clock::now());
    if (left.count() <= 0) break;
    int ready =
        ::poll(watched, count, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = errno != 0 ? errno : EINTR;
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    // Woken: stopped or closed, which enter() below acts on.
    error = count == 2 && watched[1].revents != 0 ? EINTR : 0;
    break;
  }
  Outcome<void> entered = enter();
  if (!entered) return entered;
  if (error != 0) return Failure::failed(os_error_text(error));
  return done();
}

Outcome<void> WorkerHandle::sleep_for(std::chrono::nanoseconds duration, bool wake_on_flush) {
  WorkerLife& life = *life_;
  std::unique_lock<std::mutex> lock(life.mutex_);
  if (active_) --life.active_;
  active_ = false;
  life.changed_.notify_all();
  life.pausing_.wait_for(lock, duration, [&] {
    return life.stopping_ || life.draining_ ||
           (wake_on_flush && life.flushes_begun_ != flushes_seen_);
  });
  return life.enter(lock, *this);
}

}  // namespace zelk::output
