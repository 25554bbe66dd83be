// The store of open transactions, keyed by the caller's transaction id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/node_pool.h"
#include "core/transaction.h"
#include "output/output_queue.h"

namespace zelk::core {

// Operations on open transactions. Callers hold the cache's writer lock.
class TransactionCache {
 public:
  virtual ~TransactionCache() = default;
  // False, changing nothing, when `id` is open already.
  virtual bool set_transaction(std::uint64_t id, std::string_view name,
                               std::optional<std::string_view> path) = 0;
  // False, discarding `node`, when `id` is not open.
  virtual bool push_current(std::uint64_t id, NodeOwner node) = 0;
  // The parent's node_id when the top node was hung under it, else nullopt.
  virtual std::optional<std::uint64_t> pop_current(std::uint64_t id, std::uint64_t node_id,
                                                   double end_time) = 0;
  // Removes the transaction and queues its document. False when `id` is not open.
  virtual bool drop_transaction(std::uint64_t id) = 0;
};

// Open addressing with linear probing and multiplicative hashing, so a lookup
// is a multiply, a shift and a compare; the last transaction found is
// remembered because a thread's calls come in runs on the same id.
class TrMap final : public TransactionCache {
 public:
  explicit TrMap(output::OutputQueue& queue);
  TrMap(const TrMap&) = delete;
  TrMap& operator=(const TrMap&) = delete;
  ~TrMap() override;

  bool set_transaction(std::uint64_t id, std::string_view name,
                       std::optional<std::string_view> path) override;
  bool push_current(std::uint64_t id, NodeOwner node) override;
  std::optional<std::uint64_t> pop_current(std::uint64_t id, std::uint64_t node_id,
                                           double end_time) override;
  bool drop_transaction(std::uint64_t id) override;

  // The open transaction for `id`, or null. Valid until it is dropped.
  Transaction* find(std::uint64_t id) noexcept {
    if (memo_ && memo_id_ == id) return memo_;
    return find_slow(id);
  }

  NodePool& pool() noexcept { return pool_; }
  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Transaction* value = nullptr;  // null marks a free slot
  };

  std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  Transaction* find_slow(std::uint64_t id) noexcept;
  void insert(std::uint64_t id, std::unique_ptr<Transaction> txn);
  std::unique_ptr<Transaction> remove(std::uint64_t id) noexcept;
  void grow();

  NodePool pool_;  // declared first: transactions give their nodes back to it
  output::OutputQueue& queue_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  unsigned shift_ = 0;
  std::uint64_t memo_id_ = 0;
  Transaction* memo_ = nullptr;
};

}  // namespace zelk::core
