// A text owned by a trace node. Short texts live inside the node; a longer one
// gets a heap buffer that the node keeps when it is recycled, so refilling a
// recycled node usually costs one memcpy and no allocation.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zelk::core {

class NodeText {
 public:
  static constexpr std::uint32_t kInlineCapacity = 32;

  NodeText() noexcept = default;
  NodeText(const NodeText&) = delete;
  NodeText& operator=(const NodeText&) = delete;
  ~NodeText() {
    if (data_ != inline_) delete[] data_;
  }

  void assign(std::string_view text) {
    if (text.size() > capacity_) reserve_exactly(text.size());
    if (text.size() <= kInlineCapacity) {
      copy_short(data_, text.data(), text.size());
    } else {
      std::memcpy(data_, text.data(), text.size());
    }
    size_ = static_cast<std::uint32_t>(text.size());
  }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  friend bool operator==(const NodeText& a, std::string_view b) noexcept { return a.view() == b; }

  // Bytes held on the heap (0 while the text fits inside the node).
  std::size_t heap_capacity() const noexcept { return data_ == inline_ ? 0 : capacity_; }

 private:
  void reserve_exactly(std::size_t size);

  // Most node texts are short: names, hosts, operations. Two overlapping
  // fixed-size moves copy any length of a size class without calling memcpy
  // (a library call costs as much as the copy), reading only [src, src + n).
  static void copy_short(char* dst, const char* src, std::size_t n) noexcept {
    if (n >= 16) {
      std::memcpy(dst, src, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    }
  }

  char* data_ = inline_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInlineCapacity;
  char inline_[kInlineCapacity];
};

}  // namespace zelk::core
