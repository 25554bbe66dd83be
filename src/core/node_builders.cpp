/*
 * Makes ready-to-link node records out of recycled ones. Each builder acquires a record, puts it
 * under a Filling guard, opens it with its id and start time, copies the fields in and takes it
 * out of the guard with done(). An acquired record may still hold the contents of its last use, so
 * a builder has to set each field of its kind, even to an empty text.
 */
#include "core/node_builders.h"

#include <utility>

namespace zelk::core {

namespace {

// Takes the record back if filling it runs out of memory.
template <class Node>
struct Filling {
  NodePool& pool;
  Node* node;
  ~Filling() {
    if (node) pool.release_tree(node);
  }
  // Hands the record to the caller and disarms the destructor in one step. It must come last: a
  // throw after it would no longer return the record to the pool.
  Node* done() noexcept { return std::exchange(node, nullptr); }
};

// Fills what database and cache nodes share.
template <class ServerNode>
void fill_server_fields(ServerNode& n, std::string_view host, std::uint16_t port,
                        std::string_view database_product, std::string_view database_name,
                        std::string_view operation) {
  // An empty text is assigned too, since that resets the length a recycled record still carries.
  n.host.assign(host);
  n.port = port;
  n.database_product.assign(database_product);
  n.database_name.assign(database_name);
  n.operation.assign(operation);
}

}  // namespace

FuncNode* new_func_node(NodePool& pool, std::uint64_t node_id, double start_time,
                        std::string_view func_name) {
  // If acquire itself throws, the guard does not exist yet and there is no record to take back.
  Filling<FuncNode> f{pool, pool.acquire<FuncNode>()};
  f.node->open(node_id, start_time);
  f.node->func_name.assign(func_name);
  return f.done();
}

ExternalNode* new_external_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                std::string_view host, std::uint16_t port, std::string_view library,
                                std::string_view method, std::string_view path) {
  Filling<ExternalNode> f{pool, pool.acquire<ExternalNode>()};
  ExternalNode& n = *f.node;
  n.open(node_id, start_time);
  n.host.assign(host);
  n.port = port;
  n.library.assign(library);
  n.method.assign(method);
  n.path.assign(path);
  return f.done();
}

DatabaseNode* new_database_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                std::string_view host, std::uint16_t port,
                                std::string_view database_product, std::string_view database_name,
                                std::string_view operation, std::string_view target,
                                std::string_view sql) {
  DatabaseDefaults defaults = database_defaults(database_product);
  Filling<DatabaseNode> f{pool, pool.acquire<DatabaseNode>()};
  DatabaseNode& n = *f.node;
  n.open(node_id, start_time);
  // Host and port fall back separately: an empty host with port 6000 gets the default host but
  // keeps 6000.
  fill_server_fields(n, host.empty() ? defaults.host : host, port != 0 ? port : defaults.port,
                     database_product, database_name, operation);
  n.target.assign(target);
  n.sql.assign(sql);
  return f.done();
}

CacheNode* new_cache_node(NodePool& pool, std::uint64_t node_id, double start_time,
                          std::string_view host, std::uint16_t port,
                          std::string_view database_product, std::string_view database_name,
                          std::string_view operation) {
  Filling<CacheNode> f{pool, pool.acquire<CacheNode>()};
  CacheNode& n = *f.node;
  n.open(node_id, start_time);
  // Unlike for a database node, an empty host or a port of 0 is stored as given.
  fill_server_fields(n, host, port, database_product, database_name, operation);
  return f.done();
}

}  // namespace zelk::core
