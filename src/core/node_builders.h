// Constructors of the four node kinds, drawing records from a NodePool.
// Texts are copied into the node; a recycled record reuses its capacity.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/node_pool.h"

namespace zelk::core {

FuncNode* new_func_node(NodePool& pool, std::uint64_t node_id, double start_time,
                        std::string_view func_name);

ExternalNode* new_external_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                std::string_view host, std::uint16_t port, std::string_view library,
                                std::string_view method, std::string_view path);

// Applies the product's host and port defaults to an empty host or a port of 0.
DatabaseNode* new_database_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                std::string_view host, std::uint16_t port,
                                std::string_view database_product, std::string_view database_name,
                                std::string_view operation, std::string_view target,
                                std::string_view sql);

CacheNode* new_cache_node(NodePool& pool, std::uint64_t node_id, double start_time,
                          std::string_view host, std::uint16_t port,
                          std::string_view database_product, std::string_view database_name,
                          std::string_view operation);

}  // namespace zelk::core
