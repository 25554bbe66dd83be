// The str that a module function returns for a JSON document, written in
// place: a JsonBuffer over a JsonStr writes a large document straight into
// the str's memory, so that a large ASCII one is never copied (one with
// other bytes is decoded from there into a new str; on PyPy every large one
// is copied once, see below).
#pragma once

#include <cstddef>
#include <string>

#include "core/document/json_buffer.h"
#include "core/document/json_storage.h"
#include "init/py_ref.h"

namespace zelk::init {

// The first bytes go to a scratch block; a document that outgrows it
// moves into the memory of a compact ASCII str, grown as the buffer asks.
// PyPy refuses to resize a str once its memory has been handed out
// (SystemError: "PyUnicode_Resize called on already created string"): there
// the document moves into a heap block instead, and its str is made from it
// at the end.
// Only while the interpreter lock is held, as in every module call.
class JsonStr final : public core::JsonStorage {
 public:
  JsonStr() = default;
  JsonStr(const JsonStr&) = delete;
  JsonStr& operator=(const JsonStr&) = delete;
  ~JsonStr() = default;

  Block grow(std::size_t used, std::size_t needed) override;

  // The str of the text that `buffer` wrote here: for ASCII text in the
  // str, the str itself cut to the text; else made from the bytes, decoded
  // strictly from UTF-8 unless ASCII (UnicodeDecodeError for text that is
  // not). Null with the error set on failure. Once only.
  PyObject* take(const core::JsonBuffer& buffer) noexcept;

  // A small document is written in the scratch block and copied into a
  // str of its exact size: the copy costs less than resizing a str, and a
  // str of a few hundred bytes comes from the interpreter's small-object
  // allocator, which a str made larger and then cut would not.
  static constexpr std::size_t kScratchSize = std::size_t{16} << 10;
  // The str's first block is the last document's size, so that the
  // allocator, which sizes its choices by the blocks it saw freed, hands
  // back the memory of the last document's str; never more than this, so
  // that one huge document does not make every later one reserve as much.
  static constexpr std::size_t kLargestFirstBlock = std::size_t{8} << 20;
  // The first step past the first block: small, so that the allocator can
  // extend the block where it lies.
  static constexpr std::size_t kFirstStep = std::size_t{64} << 10;

 private:
  Block move_to_str(std::size_t used, std::size_t needed);
  Block resize_str(std::size_t capacity);

  enum class Place { None, Scratch, Str, Heap };
  Place place_ = Place::None;
  bool grown_ = false;  // the str is past its first block
  OwnedRef str_;
#if defined(PYPY_VERSION)
  Block grow_heap(std::size_t used, std::size_t needed);
  std::string heap_;
#endif
};

}  // namespace zelk::init
