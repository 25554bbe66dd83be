// One growing buffer for a JSON document. Writers ask for room once per
// piece (`ensure`) and then copy without further checks.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace zelk::core {

class JsonBuffer {
 public:
  explicit JsonBuffer(std::size_t initial_capacity = 1024);

  // Room for at least `n` more bytes.
  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
  }

  // Unchecked writes: call `ensure` first.
  void put(char c) noexcept { *pos_++ = c; }
  void put(std::string_view text) noexcept {
    std::memcpy(pos_, text.data(), text.size());
    pos_ += text.size();
  }
  char*& cursor() noexcept { return pos_; }

  // Checked write of a literal or short text.
  void append(std::string_view text) {
    ensure(text.size());
    put(text);
  }

  std::size_t size() const noexcept { return static_cast<std::size_t>(pos_ - data_.get()); }
  std::string to_string() const { return std::string(data_.get(), size()); }

 private:
  void grow(std::size_t n);

  std::unique_ptr<char[]> data_;
  char* pos_;
  char* end_;
};

}  // namespace zelk::core
