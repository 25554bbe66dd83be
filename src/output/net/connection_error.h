// The failure of one collector connection attempt or exchange, and a value
// or that failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelk::output {

struct ConnectionError {
  enum class Kind {
    Transient,  // worth another attempt under the back-off
    Permanent,  // can never work: the back-off ends, and the worker with it
    Stopped,    // the workers were told to stop during the attempt: nothing to report
  };

  Kind kind = Kind::Transient;
  std::string text;

  static ConnectionError transient(std::string text) { return {Kind::Transient, std::move(text)}; }
  static ConnectionError permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
  static ConnectionError stopped() { return {Kind::Stopped, {}}; }
};

// A value, or the error that prevented it. Ask ok() before reading either side.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(ConnectionError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const ConnectionError& error() const& { return std::get<1>(state_); }
  ConnectionError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ConnectionError> state_;
};

}  // namespace zelk::output
