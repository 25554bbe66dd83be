// The store of open transactions.
//
// TransactionCache is the only way in: one operation per module call, and
// each operation takes the cache's reader-writer lock itself (reader mode for
// the three reads, writer mode for everything else) and never calls out while
// holding it, but for dump_transaction's JsonBuffer: its storage may grow
// (the module's grows a Python str) while the document is written. Inside,
// TrMap maps ids to transactions and NodePool recycles node records. The
// process has one instance, TRANSACTION_CACHE, which transaction_cache()
// returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/document/json_buffer.h"
#include "core/nodes/node_builders.h"
#include "core/nodes/node_pool.h"
#include "core/nodes/transaction.h"
#include "core/store/rw_lock.h"
#include "core/store/tr_map.h"

namespace zelk::core {

class TransactionCache {
 public:
  TransactionCache() = default;
  TransactionCache(const TransactionCache&) = delete;
  TransactionCache& operator=(const TransactionCache&) = delete;

  // Transactions.

  // False, changing nothing, when `id` is open already.
  bool set_transaction(std::uint64_t id, std::string_view name,
                       std::optional<std::string_view> path);
  // `id` while it is open.
  std::optional<std::uint64_t> get_transaction(std::uint64_t id) const;
  // The root node's times; 0.0 without a transaction or a root.
  double get_transaction_start_time(std::uint64_t id) const;
  double get_transaction_end_time(std::uint64_t id) const;
  bool set_transaction_path(std::uint64_t id, std::string_view path);
  // Writes the document of the open transaction into `out`, replacing what
  // it held. False, leaving `out` alone, when `id` is not open.
  bool dump_transaction(std::uint64_t id, JsonBuffer& out);
  // Removes the transaction and hands it to the caller, who writes and ships
  // its document; its nodes come back to this cache when it is freed, on any
  // thread. Null when `id` is not open.
  std::unique_ptr<Transaction> drop_transaction(std::uint64_t id);

  // Trace nodes: a push builds the node and puts it on top of the stack; it
  // builds nothing and answers false when `id` is not open.

  bool push_current(std::uint64_t id, std::uint64_t node_id, double start_time,
                    const FuncCall& call);
  bool push_current_external(std::uint64_t id, std::uint64_t node_id, double start_time,
                             const ExternalCall& call);
  bool push_current_database(std::uint64_t id, std::uint64_t node_id, double start_time,
                             const DatabaseCall& call);
  bool push_current_cache(std::uint64_t id, std::uint64_t node_id, double start_time,
                          const CacheCall& call);
  // Closes the top node; the node_id of the parent it was hung under, else nullopt.
  std::optional<std::uint64_t> pop_current(std::uint64_t id, std::uint64_t node_id,
                                           double end_time);

  // Open transactions (for tests and diagnostics).
  std::size_t size() const;

 private:
  template <class Build>
  bool push_node(std::uint64_t id, Build&& build);
  template <class Field>
  double root_time(std::uint64_t id, Field field) const;

  mutable RwLock lock_;
  NodePool pool_;  // declared before the map: transactions give their nodes back to it
  TrMap map_;
};

// TRANSACTION_CACHE: made on first use, thread-safely, and never destroyed.
TransactionCache& transaction_cache();

}  // namespace zelk::core
