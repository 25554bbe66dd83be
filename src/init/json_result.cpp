#include "init/json_result.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "init/gil_guarded.h"

namespace zelk::init {

namespace {

// Module calls hold the GIL, so these serve the process (gil_guarded.h).

// The size of the last document taken.
GilGuarded<std::size_t> g_last_size;

alignas(64) GilGuarded<char[JsonStr::kScratchSize]> g_scratch;

// The str that held the bytes of the last large document when they were
// not ASCII and so were decoded into another: the next large document is
// written in it. Without it every such dump would take and free two large
// blocks, and the allocator would hand back and fault in their pages each
// time. Kept up to the process's end, as the interpreter keeps its caches.
GilGuarded<PyObject*> g_spare;

char* data_of(PyObject* str) noexcept {
  return static_cast<char*>(PyUnicode_DATA(str));
}

std::size_t length_of(PyObject* str) noexcept {
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
}

// A str of the bytes `text`, copied.
PyObject* str_of(std::string_view text, bool ascii) noexcept {
  const auto size = static_cast<Py_ssize_t>(text.size());
  // Strict decoding, as PyUnicode_FromStringAndSize does.
  if (!ascii) return PyUnicode_DecodeUTF8(text.data(), size, nullptr);
  PyObject* str = PyUnicode_New(size, 127);
  if (str && size != 0) std::memcpy(data_of(str), text.data(), text.size());
  return str;
}

}  // namespace

core::JsonStorage::Block JsonStr::grow(std::size_t used, std::size_t needed) {
#if defined(PYPY_VERSION)
  if (place_ != Place::None || needed > kScratchSize) return grow_heap(used, needed);
#endif
  switch (place_) {
    case Place::None:
      if (needed <= kScratchSize) {
        place_ = Place::Scratch;
        return {g_scratch.get(), kScratchSize};
      }
      return move_to_str(used, needed);
    case Place::Scratch:
      return move_to_str(used, needed);
    case Place::Str:
    case Place::Heap:
      break;
  }
  // Past the first block the document is larger than the last one, most
  // often by a little, or only the writer's room for its next piece is: a
  // small step lets the allocator extend the block where it lies. Past
  // that, doubling keeps the moves few.
  const std::size_t current = length_of(str_.get());
  const std::size_t step = grown_ ? current : std::min(current / 8, kFirstStep);
  grown_ = true;
  return resize_str(std::max(needed, current + step));
}

core::JsonStorage::Block JsonStr::move_to_str(std::size_t used, std::size_t needed) {
  const std::size_t capacity = std::max(needed, std::min(g_last_size.get(), kLargestFirstBlock));
  Block block{};
  if (g_spare.get()) {
    str_ = OwnedRef::steal(std::exchange(g_spare.get(), nullptr));
    block = length_of(str_.get()) >= capacity ? Block{data_of(str_.get()), length_of(str_.get())}
                                              : resize_str(capacity);
  } else {
    if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    // Larger than the scratch block, so never the shared empty str, which
    // could not be resized.
    str_ = OwnedRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127));
    if (!str_) throw std::bad_alloc();
    block = {data_of(str_.get()), capacity};
  }
  if (place_ == Place::Scratch && used != 0) std::memcpy(block.data, g_scratch.get(), used);
  place_ = Place::Str;
  return block;
}

core::JsonStorage::Block JsonStr::resize_str(std::size_t capacity) {
  if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  // Resized in place or moved with its bytes, all of which stay; on failure
  // the str is left as it was, and released with this storage.
  PyObject* str = str_.release();
  const int failed = PyUnicode_Resize(&str, static_cast<Py_ssize_t>(capacity));
  str_ = OwnedRef::steal(str);
  if (failed) throw std::bad_alloc();
  return {data_of(str_.get()), capacity};
}

#if defined(PYPY_VERSION)
core::JsonStorage::Block JsonStr::grow_heap(std::size_t used, std::size_t needed) {
  // Doubling keeps the moves few; the bytes written so far stay.
  const std::size_t capacity = std::max(needed, 2 * heap_.size());
  heap_.resize(capacity);
  if (place_ == Place::Scratch && used != 0) std::memcpy(heap_.data(), g_scratch.get(), used);
  place_ = Place::Heap;
  return {heap_.data(), heap_.size()};
}
#endif

PyObject* JsonStr::take(const core::JsonBuffer& buffer) noexcept {
  const std::string_view text = buffer.view();
  g_last_size.get() = text.size();
  if (place_ != Place::Str) return str_of(text, buffer.ascii());
  assert(text.data() == data_of(str_.get()));
  if (!buffer.ascii()) {
    PyObject* decoded = str_of(text, false);
    if (!g_spare.get() && length_of(str_.get()) <= kLargestFirstBlock)
      g_spare.get() = str_.release();
    return decoded;
  }
  // ASCII is its own one-byte form: the str is cut to the text, no copy.
  PyObject* str = str_.release();
  if (PyUnicode_Resize(&str, static_cast<Py_ssize_t>(text.size())) != 0) {
    Py_DECREF(str);
    return nullptr;
  }
  return str;
}

}  // namespace zelk::init
