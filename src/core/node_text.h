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
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
    size_ = static_cast<std::uint32_t>(text.size());
  }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  friend bool operator==(const NodeText& a, std::string_view b) noexcept { return a.view() == b; }

  // Bytes held on the heap (0 while the text fits inside the node).
  std::size_t heap_capacity() const noexcept { return data_ == inline_ ? 0 : capacity_; }

 private:
  void reserve_exactly(std::size_t size);

  char* data_ = inline_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInlineCapacity;
  char inline_[kInlineCapacity];
};

}  // namespace zelk::core
