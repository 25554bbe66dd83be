// How many collector connections the process keeps open at once.
//
// One connection carries one document per round trip (each document waits
// for its answer before the next goes out), so a collector 20 ms away takes
// at most 50 documents a second from it. The workers that activate starts
// (the connections the process asked for) are joined by extra ones while
// documents wait longer than the open connections can drain them, up to a
// cap, and the extra ones close again once they are not needed. They open,
// too, while a backlog keeps rising on a collector close by: there the
// exchange is short but each worker, waiting its turn on a core the host
// keeps busy (worker_scheduling.h), sends one document per turn, and only
// more of them, each sending in the same turn, keep up without pre-empting
// the host's threads. Only the
// workers decide, after an exchange or when they find the queue empty: the
// threads that queue documents pay nothing for it.
//
// Every call comes from an active worker (worker_life.h), so fork() never
// finds the lock taken; a forked child starts with no connection open.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "output/life/worker_scheduling.h"

namespace zelk::output {

// The most connections a process opens by default. It bounds what one
// process asks of the collector at a backlog (each connection a TLS session
// and a thread on both sides): 32 carry about 1,600 documents a second from
// a collector 20 ms away and 640 from one 50 ms away, more than a process
// ending requests at that rate usually makes.
inline constexpr std::size_t kDefaultMaxConnections = 32;
// The most a user may set: each connection is a thread of the host's.
inline constexpr std::size_t kMostConnections = 256;
inline constexpr std::string_view kMaxConnectionsVariable = "ZELKAGENT_MAX_CONNECTIONS";

struct ScalingLimits {
  using Duration = std::chrono::steady_clock::duration;
  // Open connections, in all (the ones asked for always open, even past it).
  std::size_t max_connections = kDefaultMaxConnections;
  // Another connection opens when the queued documents would wait longer
  // than this to go out over the open ones (their count times the time an
  // exchange takes, shared among the connections).
  Duration grow_when_waiting = std::chrono::seconds(1);
  // Another opens, too, while at least this many documents are queued and
  // more than grow_interval earlier, however short an exchange: the workers
  // send fewer documents than are made. Well below the backlog from which
  // the workers no longer wait their turn (WakeScheduling::kBacklog), so
  // that more connections catch up first.
  std::size_t grow_when_queued = WakeScheduling::kBacklog / 8;
  // At most one connection opens per this much time.
  Duration grow_interval = std::chrono::milliseconds(20);
  // An extra connection that has sent nothing for this long closes.
  Duration idle_close = std::chrono::seconds(20);
  // One that finds the queue empty closes sooner when the exchanges of the
  // last busy_window kept fewer than half of the open connections busy, one
  // connection per shrink_interval.
  Duration busy_window = std::chrono::seconds(5);
  Duration shrink_interval = std::chrono::seconds(1);
};

// The cap from the text of ZELKAGENT_MAX_CONNECTIONS: a decimal number from
// 1 to kMostConnections; nullopt for anything else.
std::optional<std::size_t> parse_max_connections(std::string_view text) noexcept;

class ConnectionScaler {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();

  explicit ConnectionScaler(ScalingLimits limits = {}, NowFn now = &Clock::now);
  ConnectionScaler(const ConnectionScaler&) = delete;
  ConnectionScaler& operator=(const ConnectionScaler&) = delete;

  // One open connection's place, held by its worker for as long as it runs.
  class Seat {
   public:
    Seat(Seat&& other) noexcept : scaler_(other.scaler_), extra_(other.extra_) {
      other.scaler_ = nullptr;
    }
    Seat& operator=(Seat&&) = delete;
    Seat(const Seat&) = delete;
    ~Seat();
    bool extra() const noexcept { return extra_; }
    ConnectionScaler& scaler() const noexcept { return *scaler_; }

   private:
    friend class ConnectionScaler;
    Seat(ConnectionScaler* scaler, bool extra) noexcept : scaler_(scaler), extra_(extra) {}
    ConnectionScaler* scaler_;
    bool extra_;
  };

  // The seat of a connection the process asked for: always granted.
  Seat asked_seat() noexcept;
  // The seat of an extra connection, while the cap leaves room.
  std::optional<Seat> extra_seat() noexcept;

  // An acknowledged exchange took `took`, from the write to the answer.
  void note_exchange(Clock::duration took) noexcept;
  // After an exchange, with `queued` documents waiting: whether to open
  // another connection now (grow_when_waiting, grow_when_queued). True at
  // most once per grow_interval.
  bool should_grow(std::size_t queued) noexcept;
  // An extra connection found the queue empty, having last sent (or opened)
  // at `last_busy`: whether it should close now.
  bool should_close_idle(Clock::time_point last_busy) noexcept;

  std::size_t open() const noexcept;
  const ScalingLimits& limits() const noexcept { return limits_; }

  // In a forked child: the parent's connections do not exist here.
  void reset_in_child() noexcept;

 private:
  void release(bool extra) noexcept;
  // Closes the busy window once it is long enough: `needed_` becomes the
  // connections its exchanges kept busy, on average.
  void roll_window_locked(Clock::time_point now) noexcept;
  // Whether the backlog rose between the last two looks, one per
  // grow_interval at most.
  bool backlog_rising_locked(std::size_t queued, Clock::time_point now) noexcept;

  const ScalingLimits limits_;
  const NowFn now_;
  mutable std::mutex mutex_;
  std::size_t asked_ = 0;
  std::size_t extra_ = 0;
  // The time an exchange takes, smoothed; zero until one is measured.
  Clock::duration exchange_time_{};
  std::optional<Clock::time_point> last_growth_;
  std::optional<Clock::time_point> last_shrink_;
  std::optional<Clock::time_point> last_look_;
  std::size_t queued_at_look_ = 0;
  bool rising_ = false;
  Clock::time_point window_start_;
  Clock::duration busy_in_window_{};
  double needed_ = 0.0;
};

}  // namespace zelk::output
