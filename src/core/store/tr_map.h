// TrMap: the hash map from transaction id to open transaction that the
// transaction cache keeps. It has no lock of its own: the cache's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/nodes/transaction.h"

namespace zelk::core {

// Open addressing with linear probing and multiplicative hashing, so a lookup
// is a multiply, a shift and a compare; the last transaction found for a
// change is remembered because a thread's calls come in runs on the same id.
class TrMap {
 public:
  TrMap();
  TrMap(const TrMap&) = delete;
  TrMap& operator=(const TrMap&) = delete;
  ~TrMap();

  // The open transaction for `id`, or null; valid until it is removed.
  // Readers share the map, so this never writes, not even the memo.
  const Transaction* find(std::uint64_t id) const noexcept {
    if (memo_ && memo_id_ == id) return memo_;
    return probe(id);
  }

  // The same for a caller holding the map alone; remembers what it found.
  Transaction* find_for_change(std::uint64_t id) noexcept {
    if (memo_ && memo_id_ == id) return memo_;
    Transaction* found = probe(id);
    if (found) {
      memo_id_ = id;
      memo_ = found;
    }
    return found;
  }

  // `id` must not be present.
  void insert(std::uint64_t id, std::unique_ptr<Transaction> txn);
  // Null when `id` is not present.
  std::unique_ptr<Transaction> remove(std::uint64_t id) noexcept;

  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Transaction* value = nullptr;  // null marks a free slot
  };

  std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  Transaction* probe(std::uint64_t id) const noexcept;
  void grow();

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  unsigned shift_ = 0;
  std::uint64_t memo_id_ = 0;
  Transaction* memo_ = nullptr;
};

}  // namespace zelk::core
