#include "init/call_bodies.h"

#include <mutex>
#include <shared_mutex>

#include "core/document_writer.h"
#include "core/node_builders.h"
#include "core/transaction_cache.h"
#include "url/url.h"

namespace zelk::init {

namespace {

using core::transaction_cache;
using WriteLock = std::lock_guard<core::RwLock>;
using ReadLock = std::shared_lock<core::RwLock>;

// Time of the root node (bottom of the stack), 0.0 without one.
template <class Field>
double root_time(std::uint64_t id, Field field) {
  auto& cache = transaction_cache();
  ReadLock lock(cache.lock);
  core::Transaction* txn = cache.map.find(id);
  if (!txn || txn->nodes_stack.empty()) return 0.0;
  return txn->nodes_stack.front()->*field;
}

// Under the writer lock: builds a node with `build(pool)` and pushes it onto
// the transaction `id`. Without a transaction nothing is built: the node
// would only be discarded.
template <class Build>
bool push_node(std::uint64_t id, Build&& build) {
  auto& cache = transaction_cache();
  WriteLock lock(cache.lock);
  core::Transaction* txn = cache.map.find(id);
  if (!txn) return false;
  txn->push(build(cache.map.pool()));
  return true;
}

}  // namespace

bool set_transaction(std::uint64_t id, std::string_view transaction,
                     std::optional<std::string_view> path) {
  auto& cache = transaction_cache();
  WriteLock lock(cache.lock);
  return cache.map.set_transaction(id, transaction, path);
}

std::optional<std::uint64_t> get_transaction(std::uint64_t id) {
  auto& cache = transaction_cache();
  ReadLock lock(cache.lock);
  if (!cache.map.find(id)) return std::nullopt;
  return id;
}

double get_transaction_start_time(std::uint64_t id) {
  return root_time(id, &core::StackNode::start_time);
}

double get_transaction_end_time(std::uint64_t id) {
  return root_time(id, &core::StackNode::end_time);
}

bool drop_transaction(std::uint64_t id) {
  auto& cache = transaction_cache();
  WriteLock lock(cache.lock);
  return cache.map.drop_transaction(id);
}

bool set_transaction_path(std::uint64_t id, std::string_view path) {
  auto& cache = transaction_cache();
  WriteLock lock(cache.lock);
  core::Transaction* txn = cache.map.find(id);
  if (!txn) return false;
  txn->path.assign(path);
  return true;
}

core::JsonBuffer& dump_transaction(std::uint64_t id) {
  core::JsonBuffer& out = core::JsonBuffer::of_this_thread();
  out.clear();
  auto& cache = transaction_cache();
  WriteLock lock(cache.lock);
  if (core::Transaction* txn = cache.map.find(id)) core::write_document(*txn, out);
  return out;
}

bool push_current(std::uint64_t id, std::uint64_t node_id, double start_time,
                  std::optional<std::string_view> func_name) {
  return push_node(id, [&](core::NodePool& pool) {
    return core::new_func_node(pool, node_id, start_time, func_name.value_or("unknow"));
  });
}

bool push_current_external(std::uint64_t id, std::uint64_t node_id, double start_time,
                           std::string_view url, std::string_view library,
                           std::string_view method) {
  // Reused per thread so that decomposing does not allocate once warm.
  thread_local url::UrlParts parts;
  if (!url::decompose(url, parts)) return false;
  std::string_view host = parts.has_host ? std::string_view(parts.host) : "undef";

  return push_node(id, [&](core::NodePool& pool) {
    return core::new_external_node(pool, node_id, start_time, host, parts.port, library, method,
                                   parts.path);
  });
}

bool push_current_database(std::uint64_t id, std::uint64_t node_id, double start_time,
                           std::string_view database_product, std::string_view database_name,
                           std::optional<std::string_view> host, std::optional<std::uint16_t> port,
                           std::string_view operation, std::string_view target,
                           std::string_view sql) {
  return push_node(id, [&](core::NodePool& pool) {
    return core::new_database_node(pool, node_id, start_time, host.value_or(""), port.value_or(0),
                                   database_product, database_name, operation, target, sql);
  });
}

bool push_current_cache(std::uint64_t id, std::uint64_t node_id, double start_time,
                        std::string_view database_name, std::string_view host, std::uint16_t port,
                        std::string_view operation, std::string_view database_product) {
  return push_node(id, [&](core::NodePool& pool) {
    return core::new_cache_node(pool, node_id, start_time, host, port, database_product,
                                database_name, operation);
  });
}

std::optional<std::uint64_t> pop_current(std::uint64_t id, std::uint64_t node_id, double end_time) {
  auto& cache = transaction_cache();
  WriteLock lock(cache.lock);
  return cache.map.pop_current(id, node_id, end_time);
}

}  // namespace zelk::init
