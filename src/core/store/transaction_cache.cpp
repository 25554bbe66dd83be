/*
 * Each cache operation locks, looks the id up in the map and works on the transaction before
 * letting the lock go. Reads share the lock and use find, which writes nothing; the others hold it
 * alone, since find_for_change updates the map's memo. set_transaction opens an id, pushes and
 * pops work on its stack, and drop_transaction takes it out.
 */
#include "core/store/transaction_cache.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/document/document_writer.h"
#include "core/store/guid.h"

namespace zelk::core {

namespace {
using WriteLock = std::lock_guard<RwLock>;
using ReadLock = std::shared_lock<RwLock>;
}  // namespace

bool TransactionCache::set_transaction(std::uint64_t id, std::string_view name,
                                       std::optional<std::string_view> path) {
  WriteLock lock(lock_);
  if (map_.find_for_change(id)) return false;
  // Name and path are copied into strings the transaction owns, so the caller's views need to last
  // only for this call. A missing path is stored as empty.
  map_.insert(id, std::make_unique<Transaction>(pool_, std::string(name),
                                                std::string(path.value_or(std::string_view{})),
                                                format_guid(next_random_u64())));
  return true;
}

std::optional<std::uint64_t> TransactionCache::get_transaction(std::uint64_t id) const {
  ReadLock lock(lock_);
  if (!map_.find(id)) return std::nullopt;
  return id;
}

template <class Field>
double TransactionCache::root_time(std::uint64_t id, Field field) const {
  ReadLock lock(lock_);
  const Transaction* txn = map_.find(id);
  if (!txn || txn->nodes_stack.empty()) return 0.0;
  // The front node is the root. pop leaves it on the stack, so its times can still be read after
  // it is closed.
  return txn->nodes_stack.front()->*field;
}

double TransactionCache::get_transaction_start_time(std::uint64_t id) const {
  return root_time(id, &StackNode::start_time);
}

double TransactionCache::get_transaction_end_time(std::uint64_t id) const {
  return root_time(id, &StackNode::end_time);
}

bool TransactionCache::set_transaction_path(std::uint64_t id, std::string_view path) {
  WriteLock lock(lock_);
  Transaction* txn = map_.find_for_change(id);
  if (!txn) return false;
  txn->path.assign(path);
  return true;
}

bool TransactionCache::dump_transaction(std::uint64_t id, JsonBuffer& out) {
  // The writer mode, although nothing changes: a dump must see no push or
  // pop half done, and pops change the nodes it reads.
  WriteLock lock(lock_);
  const Transaction* txn = map_.find_for_change(id);
  if (!txn) return false;
  // If growing the buffer called back into this cache on this thread, the lock would find its own
  // holder waiting and abort the process.
  write_document(*txn, out);
  return true;
}

std::unique_ptr<Transaction> TransactionCache::drop_transaction(std::uint64_t id) {
  WriteLock lock(lock_);
  // The caller destroys the transaction after this lock is released, so its nodes go back to the
  // pool outside the lock.
  return map_.remove(id);
}

// Nodes are built under the lock, from the pool, and only for an open
// transaction: a node for a missing one would be discarded at once.
template <class Build>
bool TransactionCache::push_node(std::uint64_t id, Build&& build) {
  WriteLock lock(lock_);
  Transaction* txn = map_.find_for_change(id);
  if (!txn) return false;
  // If build throws, the stack is unchanged; if push throws, it has already released the node.
  txn->push(build());
  return true;
}

bool TransactionCache::push_current(std::uint64_t id, std::uint64_t node_id, double start_time,
                                    const FuncCall& call) {
  // Capturing by reference is enough, because push_node runs the lambda before it returns.
  return push_node(id, [&] { return new_func_node(pool_, node_id, start_time, call); });
}

bool TransactionCache::push_current_external(std::uint64_t id, std::uint64_t node_id,
                                             double start_time, const ExternalCall& call) {
  return push_node(id, [&] { return new_external_node(pool_, node_id, start_time, call); });
}

bool TransactionCache::push_current_database(std::uint64_t id, std::uint64_t node_id,
                                             double start_time, const DatabaseCall& call) {
  return push_node(id, [&] { return new_database_node(pool_, node_id, start_time, call); });
}

bool TransactionCache::push_current_cache(std::uint64_t id, std::uint64_t node_id,
                                          double start_time, const CacheCall& call) {
  return push_node(id, [&] { return new_cache_node(pool_, node_id, start_time, call); });
}

std::optional<std::uint64_t> TransactionCache::pop_current(std::uint64_t id, std::uint64_t node_id,
                                                           double end_time) {
  WriteLock lock(lock_);
  Transaction* txn = map_.find_for_change(id);
  // The caller gets the same nullopt for a closed root or a discarded node, so it doesn't tell a
  // missing transaction apart.
  if (!txn) return std::nullopt;
  return txn->pop(node_id, end_time);
}

std::size_t TransactionCache::size() const {
  ReadLock lock(lock_);
  return map_.size();
}

TransactionCache& transaction_cache() {
  // Leaked on purpose: module calls from other threads may still run while
  // the process exits, and nothing must be torn down under them.
  static TransactionCache* const cache = new TransactionCache();
  return *cache;
}

}  // namespace zelk::core
