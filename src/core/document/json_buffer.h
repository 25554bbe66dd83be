// One growing buffer for a JSON document. Writers ask for room once per
// piece (`ensure`) and then copy without further checks.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/document/json_storage.h"

namespace zelk::core {

class JsonBuffer {
 public:
  // A buffer in memory of its own.
  explicit JsonBuffer(std::size_t initial_capacity = kInitialCapacity);
  // A buffer in the blocks that `storage` gives, from the first write on;
  // `storage` outlives the buffer.
  explicit JsonBuffer(JsonStorage& storage) noexcept;
  JsonBuffer(const JsonBuffer&) = delete;
  JsonBuffer& operator=(const JsonBuffer&) = delete;

  // The calling thread's buffer. It keeps its memory from one document to the
  // next, so that writing a document in steady state touches no fresh pages.
  static JsonBuffer& of_this_thread();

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

  // Writers of arbitrary text say when it held a byte of 0x80 or above.
  void note_non_ascii() noexcept { ascii_ = false; }
  bool ascii() const noexcept { return ascii_; }

  // Empties the buffer. It keeps its memory unless one huge document grew
  // its own past kRetainedCapacity.
  void clear() noexcept;

  std::string_view view() const noexcept { return {data_, size()}; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(pos_ - data_); }
  std::size_t capacity() const noexcept { return static_cast<std::size_t>(end_ - data_); }
  std::string to_string() const { return std::string(view()); }

  static constexpr std::size_t kInitialCapacity = 1024;
  static constexpr std::size_t kRetainedCapacity = std::size_t{4} << 20;

 private:
  void grow(std::size_t n);

  std::unique_ptr<char[]> own_;  // the memory, unless `storage_` gives it
  JsonStorage* storage_ = nullptr;
  char* data_;
  char* pos_;
  char* end_;
  bool ascii_ = true;
};

}  // namespace zelk::core
