// Where a JsonBuffer keeps its bytes when they are not its own memory: the
// module's dump writes its document straight into the str it returns, so
// that the text is written once and never copied.
#pragma once

#include <cstddef>

namespace zelk::core {

class JsonStorage {
 public:
  struct Block {
    char* data;
    std::size_t capacity;
  };

  // A block of at least `needed` bytes that starts with the first `used`
  // bytes of the block given last (none before the first call); it may move
  // them. How much more than `needed` to give is the storage's choice.
  // Throws std::bad_alloc when there is no memory.
  virtual Block grow(std::size_t used, std::size_t needed) = 0;

 protected:
  JsonStorage() = default;
  JsonStorage(const JsonStorage&) = default;
  JsonStorage& operator=(const JsonStorage&) = default;
  ~JsonStorage() = default;
};

}  // namespace zelk::core
