/*
 * Moves a text to a heap buffer of exactly the requested size, dropping the old contents.
 */
#include "core/nodes/node_text.h"

#include <limits>
#include <new>

namespace zelk::core {

void NodeText::reserve_exactly(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  // Allocated before the old buffer is freed, so a throw leaves the text intact.
  char* bigger = new char[size];
  if (data_ != inline_) delete[] data_;
  data_ = bigger;
  capacity_ = static_cast<std::uint32_t>(size);
  size_ = 0;
}

}  // namespace zelk::core
