#include "core/json_buffer.h"

#include <algorithm>

namespace zelk::core {

JsonBuffer::JsonBuffer(std::size_t initial_capacity)
    : data_(new char[initial_capacity]), pos_(data_.get()), end_(pos_ + initial_capacity) {}

JsonBuffer& JsonBuffer::of_this_thread() {
  thread_local JsonBuffer buffer;
  return buffer;
}

void JsonBuffer::clear() noexcept {
  ascii_ = true;
  if (capacity() > kRetainedCapacity) {
    data_.reset();
    end_ = nullptr;  // the next write grows it again from kInitialCapacity
  }
  pos_ = data_.get();
}

void JsonBuffer::grow(std::size_t n) {
  const std::size_t used = size();
  const std::size_t wanted = std::max({capacity() * 2, used + n, kInitialCapacity});
  // Not zero-filled: every byte up to pos_ is written before it is read.
  std::unique_ptr<char[]> bigger(new char[wanted]);
  if (used != 0) std::memcpy(bigger.get(), data_.get(), used);
  data_ = std::move(bigger);
  pos_ = data_.get() + used;
  end_ = data_.get() + wanted;
}

}  // namespace zelk::core
