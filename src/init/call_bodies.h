// The work of the module functions on native values, apart from Python.
// Each takes the transaction cache lock it needs and never throws across
// its boundary except std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_buffer.h"

namespace zelk::init {

// Transactions.
bool set_transaction(std::uint64_t id, std::string_view transaction,
                     std::optional<std::string_view> path);
std::optional<std::uint64_t> get_transaction(std::uint64_t id);
double get_transaction_start_time(std::uint64_t id);
double get_transaction_end_time(std::uint64_t id);
bool drop_transaction(std::uint64_t id);
bool set_transaction_path(std::uint64_t id, std::string_view path);
// The document in the calling thread's buffer, empty without a transaction.
core::JsonBuffer& dump_transaction(std::uint64_t id);

// Trace nodes.
bool push_current(std::uint64_t id, std::uint64_t node_id, double start_time,
                  std::optional<std::string_view> func_name);
// False, leaving the cache unchanged, when the URL cannot be parsed.
bool push_current_external(std::uint64_t id, std::uint64_t node_id, double start_time,
                           std::string_view url, std::string_view library, std::string_view method);
bool push_current_database(std::uint64_t id, std::uint64_t node_id, double start_time,
                           std::string_view database_product, std::string_view database_name,
                           std::optional<std::string_view> host, std::optional<std::uint16_t> port,
                           std::string_view operation, std::string_view target,
                           std::string_view sql);
bool push_current_cache(std::uint64_t id, std::uint64_t node_id, double start_time,
                        std::string_view database_name, std::string_view host, std::uint16_t port,
                        std::string_view operation, std::string_view database_product);
std::optional<std::uint64_t> pop_current(std::uint64_t id, std::uint64_t node_id, double end_time);

}  // namespace zelk::init
