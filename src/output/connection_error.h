// The failure of one collector connection attempt or exchange.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelk::output {

struct ConnectionError {
  // Only a permanent error stops the reconnection back-off.
  enum class Kind { Transient, Permanent };

  Kind kind = Kind::Transient;
  std::string text;

  static ConnectionError transient(std::string text) { return {Kind::Transient, std::move(text)}; }
  static ConnectionError permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
};

// A value, or the error that prevented it.
template <class T>
using Result = std::variant<T, ConnectionError>;

template <class T>
bool failed(const Result<T>& result) {
  return std::holds_alternative<ConnectionError>(result);
}

}  // namespace zelk::output
