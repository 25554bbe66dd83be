/*
 * Turns the caller's views of one traced call into a filled node. Each builder draws a record from
 * the pool through Filling, which opens it with its id and start time, then copies the texts in
 * and takes the record out of the guard with done(). A recycled record still holds old contents,
 * so a builder assigns every member of its call, empty ones too.
 */
#include "core/nodes/node_builders.h"

#include <utility>

namespace zelk::core {

namespace {

// Takes the record back if filling it runs out of memory.
template <class Node>
struct Filling {
  NodePool& pool;
  Node* node;
  Filling(NodePool& p, std::uint64_t node_id, double start_time)
      : pool(p), node(p.acquire<Node>()) {
    node->open(node_id, start_time);
  }
  // A copy would give the same record back twice.
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;
  ~Filling() {
    if (node) pool.give_back(node);
  }
  // Clears node as it hands the record out, which leaves the destructor nothing to give back.
  Node* done() noexcept { return std::exchange(node, nullptr); }
};

// Host and port a database node falls back to when none is given.
struct DatabaseDefaults {
  std::string_view host;
  std::uint16_t port;
};

// Matches the product's exact spelling; the views point at literals, so they outlive the call.
DatabaseDefaults database_defaults(std::string_view database_product) noexcept {
  if (database_product == "PostgreSQL") return {"127.0.0.1", 5432};
  if (database_product == "MySQL") return {"127.0.0.1", 3306};
  return {"", 0};
}

void fill_server_members(ServerMembers& n, std::string_view host, std::uint16_t port,
                         std::string_view database_product, std::string_view database_name,
                         std::string_view operation) {
  n.host.assign(host);
  n.port = port;
  n.database_product.assign(database_product);
  n.database_name.assign(database_name);
  n.operation.assign(operation);
}

}  // namespace

FuncNode* new_func_node(NodePool& pool, std::uint64_t node_id, double start_time,
                        const FuncCall& call) {
  Filling<FuncNode> f(pool, node_id, start_time);
  // A present but empty name stays empty; only an absent one gets the fallback.
  f.node->func_name.assign(call.func_name.value_or(kUnknownFuncName));
  return f.done();
}

ExternalNode* new_external_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                const ExternalCall& call) {
  Filling<ExternalNode> f(pool, node_id, start_time);
  ExternalNode& n = *f.node;
  n.host.assign(call.host.value_or(kUndefinedHost));
  n.port = call.port;
  n.library.assign(call.library);
  n.method.assign(call.method);
  n.path.assign(call.path);
  return f.done();
}

DatabaseNode* new_database_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                const DatabaseCall& call) {
  const DatabaseDefaults defaults = database_defaults(call.database_product);
  const std::string_view host = call.host.value_or("");
  const std::uint16_t port = call.port.value_or(0);
  Filling<DatabaseNode> f(pool, node_id, start_time);
  DatabaseNode& n = *f.node;
  // Host and port fall back separately: PostgreSQL with no host and port 5433 gets the default
  // host but keeps 5433.
  fill_server_members(n, host.empty() ? defaults.host : host, port != 0 ? port : defaults.port,
                      call.database_product, call.database_name, call.operation);
  n.target.assign(call.target);
  n.sql.assign(call.sql);
  return f.done();
}

CacheNode* new_cache_node(NodePool& pool, std::uint64_t node_id, double start_time,
                          const CacheCall& call) {
  Filling<CacheNode> f(pool, node_id, start_time);
  // No defaults here: an empty host or port 0 is stored as given.
  fill_server_members(*f.node, call.host, call.port, call.database_product, call.database_name,
                      call.operation);
  return f.done();
}

}  // namespace zelk::core
