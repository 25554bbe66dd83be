// Constructors of the four node kinds, drawing records from a NodePool.
// Texts are copied into the node; a recycled record reuses its capacity.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/nodes/node_pool.h"

namespace zelk::core {

// Texts written when the caller has none; both are part of the document
// format, spelling included.
inline constexpr std::string_view kUnknownFuncName = "unknow";
inline constexpr std::string_view kUndefinedHost = "undef";

// What the caller knows of each kind of traced call. The views only need to
// live until the node is built.
struct FuncCall {
  std::optional<std::string_view> func_name{};  // kUnknownFuncName when absent
};

struct ExternalCall {
  std::optional<std::string_view> host{};  // kUndefinedHost when absent
  std::uint16_t port = 0;                  // 0 for the scheme's default
  std::string_view library{};
  std::string_view method{};
  std::string_view path{};
};

// An absent host or port (or port 0) takes the product's default, if it has one.
struct DatabaseCall {
  std::string_view database_product{};
  std::string_view database_name{};
  std::optional<std::string_view> host{};
  std::optional<std::uint16_t> port{};
  std::string_view operation{};
  std::string_view target{};
  std::string_view sql{};
};

struct CacheCall {
  std::string_view database_name{};
  std::string_view host{};
  std::uint16_t port = 0;
  std::string_view operation{};
  std::string_view database_product{};
};

FuncNode* new_func_node(NodePool& pool, std::uint64_t node_id, double start_time,
                        const FuncCall& call);
ExternalNode* new_external_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                const ExternalCall& call);
DatabaseNode* new_database_node(NodePool& pool, std::uint64_t node_id, double start_time,
                                const DatabaseCall& call);
CacheNode* new_cache_node(NodePool& pool, std::uint64_t node_id, double start_time,
                          const CacheCall& call);

}  // namespace zelk::core
