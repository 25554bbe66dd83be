// What every step of the output came to, from one I/O call on the socket to
// a pass of the worker's loop: its value, or why there is none.
//
// One status and one value-or-failure type for every step, so that each
// caller reads the same answers and hands on what it cannot handle itself
// (a stop, above all) unchanged. A time-out is Failed with its own text:
// every caller treats it as any other failure, and the text is what the log
// shows. The type follows std::expected (has_value, value, error), which
// the C++ standard the module builds with does not have yet.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelk::output {

enum class Status {
  Done,        // the step did its work
  WouldBlock,  // nothing could move without waiting (only from steps that never wait)
  Closed,      // the peer ended the stream (close notification, or TCP closed without one);
               // for a worker's loop: this worker's part is over, its connection closed
  Failed,      // a system or TLS error, or the deadline passed: worth another attempt
  Refused,     // can never work (a refused token, an unusable address): the worker ends
  Stopped,     // the workers were told to stop: unwind, freeing what is held, and end
};

// Why a step has no value: any status but Done, and the description as a
// log line shows it (empty for a stop).
struct Failure {
  Status status = Status::Failed;
  std::string text;

  static Failure would_block() { return {Status::WouldBlock, {}}; }
  static Failure closed(std::string text) { return {Status::Closed, std::move(text)}; }
  static Failure failed(std::string text) { return {Status::Failed, std::move(text)}; }
  static Failure refused(std::string text) { return {Status::Refused, std::move(text)}; }
  static Failure stopped() { return {Status::Stopped, {}}; }

  // Whether another attempt may work: neither refused nor stopped.
  bool retryable() const noexcept { return status != Status::Refused && status != Status::Stopped; }
};

// A value, or the failure that prevented it. Ask has_value() (or the bool)
// before reading either side.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  Status status() const noexcept {
    const Failure* failure = std::get_if<1>(&state_);
    return failure == nullptr ? Status::Done : failure->status;
  }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& error() const& { return std::get<1>(state_); }
  Failure&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// A step that gives nothing but its status.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  Status status() const noexcept { return failed_ ? failure_.status : Status::Done; }

  const Failure& error() const& { return failure_; }
  Failure&& error() && { return std::move(failure_); }

 private:
  Failure failure_;
  bool failed_ = false;
};

// Done.
inline Outcome<void> done() {
  return {};
}

}  // namespace zelk::output
