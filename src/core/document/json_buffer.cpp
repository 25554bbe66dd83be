/*
 * Manages the memory behind a write cursor: start, position and end are reset together whenever
 * the block is replaced. Growth goes to the external storage if one was given, otherwise to a heap
 * block the buffer owns.
 */
#include "core/document/json_buffer.h"

#include <algorithm>

namespace zelk::core {

JsonBuffer::JsonBuffer(std::size_t initial_capacity)
    : own_(new char[initial_capacity]),
      data_(own_.get()),
      pos_(data_),
      end_(data_ + initial_capacity) {}

JsonBuffer::JsonBuffer(JsonStorage& storage) noexcept
    : storage_(&storage), data_(nullptr), pos_(nullptr), end_(nullptr) {}

JsonBuffer& JsonBuffer::of_this_thread() {
  thread_local JsonBuffer buffer;
  return buffer;
}

void JsonBuffer::clear() noexcept {
  ascii_ = true;
  if (!storage_ && capacity() > kRetainedCapacity) {
    own_.reset();
    data_ = nullptr;
    end_ = nullptr;  // the next write grows it again from kInitialCapacity
  }
  pos_ = data_;
}

void JsonBuffer::grow(std::size_t n) {
  // Taken before data_ changes: pos_ still points into the old block and is rebuilt from this
  // count at the end.
  const std::size_t used = size();
  if (storage_) {
    const JsonStorage::Block block = storage_->grow(used, used + n);
    data_ = block.data;
    end_ = data_ + block.capacity;
  } else {
    // With 1000 of 1024 bytes used and 100 more wanted, doubling gives 2048 rather than 1100, so
    // later small writes rarely reallocate.
    const std::size_t wanted = std::max({capacity() * 2, used + n, kInitialCapacity});
    // Not zero-filled: every byte up to pos_ is written before it is read.
    std::unique_ptr<char[]> bigger(new char[wanted]);
    if (used != 0) std::memcpy(bigger.get(), data_, used);
    own_ = std::move(bigger);
    data_ = own_.get();
    end_ = data_ + wanted;
  }
  pos_ = data_ + used;
}

}  // namespace zelk::core
