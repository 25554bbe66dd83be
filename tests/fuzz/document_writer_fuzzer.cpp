// Builds random transactions (every node kind, nested and still open, texts
// of any bytes, floats of any bits) and checks the document written for each
// against the tree it came from, read back with an independent JSON parser:
// the members of every object in their order, every text byte for byte,
// every finite float to the same bits and every other one as null.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/document/document_writer.h"
#include "core/nodes/node_builders.h"
#include "core/store/transaction_cache.h"

namespace {

using Json = nlohmann::ordered_json;  // keeps members in document order
using namespace zelk::core;

// Aborts by hand rather than through assert, so the properties still hold in a build with NDEBUG;
// libFuzzer reports the abort and saves the input.
void check(bool property) {
  if (!property) std::abort();
}

// May return fewer than 48 bytes, or none once the input runs dry, and the bytes can include NUL,
// quotes and control characters.
std::string random_text(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(48);
}

// Mixes three sources because uniformly random bits would seldom hit zeros, infinities or
// subnormals. With the input used up, both choices fall to 0 and the result is the first entry, a
// NaN.
double random_double(FuzzedDataProvider& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kSpecial[] = {
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      kInf,
      -kInf,
      0.0,
      -0.0,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      1e21,
      1e-7,
      1797382522.4888105,
  };
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      // The range includes both ends, hence the size minus one.
      return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    case 1:  // subnormal or zero, either sign
      // The mask clears the eleven exponent bits and keeps the sign and the 52 fraction bits:
      // 0x3FF8000000000001 becomes 0x0008000000000001, a subnormal.
      return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>() & 0x800FFFFFFFFFFFFFull);
    default:  // any bits: NaN payloads included
      return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
  }
}

std::uint64_t random_node_id(FuzzedDataProvider& in) {
  // Mostly few ids, so that pops name the top node often.
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 3)
                          : in.ConsumeIntegral<std::uint64_t>();
}

// The only part that knows how the store is driven: opens transaction 1 in
// `map` and pushes and pops random nodes of every kind into it.
constexpr std::uint64_t kId = 1;

// Opens transaction kId in `cache` and runs random pushes and pops on it.
void build_transaction(FuzzedDataProvider& in, TransactionCache& cache) {
  // Reads from the input happen in a fixed order here and below, by giving texts to named locals
  // first. Changing that order changes what a saved input means.
  const std::string name = random_text(in);
  if (in.ConsumeBool()) {
    cache.set_transaction(kId, name, random_text(in));
  } else {
    cache.set_transaction(kId, name, std::nullopt);
  }
  // Stops when the input is used up, since the provider would then go on returning minimum values.
  // Nothing closes the remaining nodes afterwards, so the document can hold open ones.
  for (int op = 0; op < 200 && in.remaining_bytes() > 0; ++op) {
    const std::uint64_t node_id = random_node_id(in);
    // Drawn afresh for each operation, so a pop may carry an earlier time than its push, or NaN,
    // and the computed times must still be written correctly.
    const double time = random_double(in);
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const std::string func_name = random_text(in);
        cache.push_current(kId, node_id, time, {func_name});
        break;
      }
      case 1: {
        const std::string host = random_text(in), library = random_text(in),
                          method = random_text(in), path = random_text(in);
        // The texts are named locals so that they outlive the call. Initializers in braces run
        // left to right, and the port is the one value read from the input inside them.
        cache.push_current_external(kId, node_id, time,
                                    {.host = host,
                                     .port = in.ConsumeIntegral<std::uint16_t>(),
                                     .library = library,
                                     .method = method,
                                     .path = path});
        break;
      }
      case 2: {
        const std::string host = random_text(in), product = random_text(in),
                          database = random_text(in), operation = random_text(in),
                          target = random_text(in), sql = random_text(in);
        // Designated initializers must follow the order in which the fields are declared. That
        // order differs from the cache case below, where the product comes last, so the two lists
        // can't be swapped.
        cache.push_current_database(kId, node_id, time,
                                    {.database_product = product,
                                     .database_name = database,
                                     .host = host,
                                     .port = in.ConsumeIntegral<std::uint16_t>(),
                                     .operation = operation,
                                     .target = target,
                                     .sql = sql});
        break;
      }
      case 3: {
        const std::string host = random_text(in), product = random_text(in),
                          database = random_text(in), operation = random_text(in);
        cache.push_current_cache(kId, node_id, time,
                                 {.database_name = database,
                                  .host = host,
                                  .port = in.ConsumeIntegral<std::uint16_t>(),
                                  .operation = operation,
                                  .database_product = product});
        break;
      }
      default:  // pops come twice as often as each kind of push
        cache.pop_current(kId, node_id, time);
        break;
    }
  }
}

// Bytes from 0x80 up are sent through the parser as the code points U+0080
// to U+00FF: a text need not be UTF-8, and the document carries it as it is.
std::string widen_high_bytes(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) {
    // Where char is signed, 0xE9 would compare as negative, pass the test below and be copied
    // unchanged.
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out += byte;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string escape_high_bytes(std::string_view document) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char byte : document) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out += byte;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void check_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  // Equal sizes are checked first so that the walk below can't step past the last member.
  check(object.is_object() && object.size() == keys.size());
  auto it = object.begin();
  for (std::string_view key : keys) check((it++).key() == key);
}

// The type test comes first because get_ref throws on a value that isn't a string. The expected
// bytes are widened to match what the parser made of the escaped document.
void check_text(const Json& value, std::string_view expected) {
  check(value.is_string() && value.get_ref<const std::string&>() == widen_high_bytes(expected));
}

void check_unsigned(const Json& value, std::uint64_t expected) {
  // The parser marks an integer without a minus sign as unsigned if it fits 64 bits; a fraction,
  // an exponent or a larger number makes it a float and fails here.
  check(value.is_number_unsigned() && value.get<std::uint64_t>() == expected);
}

void check_float(const Json& value, double expected) {
  if (!std::isfinite(expected)) {
    check(value.is_null());
    return;
  }
  // Demands a fraction or an exponent in the text: 3.0 passes, while 3 is parsed as an integer and
  // fails even though the value is equal.
  check(value.is_number_float());
  // Compares bits because == treats 0.0 and -0.0 as equal, which would let a lost sign through.
  check(std::bit_cast<std::uint64_t>(value.get<double>()) ==
        std::bit_cast<std::uint64_t>(expected));
}

// Shared by database and cache nodes; it relies on both having these five fields under the same
// names.
template <class ServerNode>
void check_server(const Json& json, const ServerNode& node) {
  check_text(json["host"], node.host);
  check_unsigned(json["port"], node.port);
  check_text(json["database_product"], node.database_product);
  check_text(json["database_name"], node.database_name);
  check_text(json["operation"], node.operation);
}

void check_node(const Json& json, const StackNode& node) {
  // In all four lists the same eight members, type to duration, come first, followed by those of
  // the kind. A member added to the document or moved in it needs the same change here, since
  // check_keys compares both count and order.
  static constexpr std::initializer_list<std::string_view> kFunc = {
      "type",      "node_id",    "childrens", "start_time", "end_time",
      "exclusive", "node_count", "duration",  "func_name"};
  static constexpr std::initializer_list<std::string_view> kExternal = {
      "type",     "node_id", "childrens", "start_time", "end_time", "exclusive", "node_count",
      "duration", "host",    "port",      "library",    "method",   "path"};
  static constexpr std::initializer_list<std::string_view> kDatabase = {
      "type",       "node_id",  "childrens", "start_time", "end_time",         "exclusive",
      "node_count", "duration", "host",      "port",       "database_product", "database_name",
      "operation",  "target",   "sql"};
  static constexpr std::initializer_list<std::string_view> kCache = {
      "type",       "node_id",  "childrens", "start_time", "end_time",         "exclusive",
      "node_count", "duration", "host",      "port",       "database_product", "database_name",
      "operation"};

  check_text(json["type"], node_kind_name(node.kind));
  check_unsigned(json["node_id"], node.node_id);
  check_float(json["start_time"], node.start_time);
  check_float(json["end_time"], node.end_time);
  check_float(json["exclusive"], node.exclusive);
  check_unsigned(json["node_count"], node.node_count);
  check_float(json["duration"], node.duration);
  // The kind decides which type the node is cast to, and static_cast doesn't verify it, so kind
  // and real type must agree.
  switch (node.kind) {
    case NodeKind::Func:
      check_keys(json, kFunc);
      check_text(json["func_name"], static_cast<const FuncNode&>(node).func_name);
      break;
    case NodeKind::External: {
      check_keys(json, kExternal);
      const auto& n = static_cast<const ExternalNode&>(node);
      check_text(json["host"], n.host);
      check_unsigned(json["port"], n.port);
      check_text(json["library"], n.library);
      check_text(json["method"], n.method);
      check_text(json["path"], n.path);
      break;
    }
    case NodeKind::Database: {
      check_keys(json, kDatabase);
      const auto& n = static_cast<const DatabaseNode&>(node);
      check_server(json, n);
      check_text(json["target"], n.target);
      check_text(json["sql"], n.sql);
      break;
    }
    case NodeKind::Cache:
      check_keys(json, kCache);
      check_server(json, static_cast<const CacheNode&>(node));
      break;
  }

  // Walks the sibling links and the array in step, recursing into each child, so a changed order
  // shows up as well as a missing node.
  const Json& children = json["childrens"];
  check(children.is_array());
  std::size_t i = 0;
  for (const StackNode* child = node.childrens.first(); child; child = child->next_sibling) {
    check(i < children.size());
    check_node(children[i++], *child);
  }
  // Catches extra array entries: with two children and three entries, i ends at 2 and the check
  // fails.
  check(i == children.size());
}

void check_document(std::string_view document, const Transaction& txn) {
  // With exceptions off, malformed text gives a discarded value, tested next. Anything but
  // whitespace after the document counts as malformed too.
  const Json json = Json::parse(escape_high_bytes(document), nullptr, /*allow_exceptions=*/false);
  check(!json.is_discarded());
  // Comes before the lookups below, because operator[] on a const object requires the member to
  // exist.
  check_keys(json, {"base_name", "nodes_stack", "trace_node_count", "guid", "path"});
  check_text(json["base_name"], txn.base_name);
  const Json& stack = json["nodes_stack"];
  check(stack.is_array() && stack.size() == txn.nodes_stack.size());
  // Indexing both sides with i relies on the equal sizes checked just above.
  for (std::size_t i = 0; i < stack.size(); ++i) check_node(stack[i], *txn.nodes_stack[i]);
  check_unsigned(json["trace_node_count"], txn.trace_node_count);
  check_text(json["guid"], txn.guid);
  check_text(json["path"], txn.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A new cache for each call, so an input gives the same result whatever ran before it in the
  // process.
  TransactionCache cache;
  build_transaction(in, cache);
  // The dump of the open transaction and the document the worker writes once
  // it has ended are the same text.
  JsonBuffer dumped;
  // Must run before drop_transaction, which hands the transaction over to the caller. It has to
  // succeed even if no node was pushed.
  check(cache.dump_transaction(kId, dumped));
  std::unique_ptr<Transaction> ended = cache.drop_transaction(kId);
  check(ended != nullptr);
  JsonBuffer written;
  write_document(*ended, written);
  const std::string document = written.to_string();
  // Once both texts are known to be identical, parsing one of them against the tree covers the
  // other.
  check(document == dumped.view());
  check_document(document, *ended);
  return 0;
}
