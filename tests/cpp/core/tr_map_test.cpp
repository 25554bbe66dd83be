/*
 * Drives a map from ids to open transactions and inspects the stored objects directly instead of a
 * dump. Nodes are built from the map's own pool, pushed as owned records, and closed into their
 * parent by a pop. Dropping a transaction puts one finished document on the output queue, from
 * which the tests take it. The last two tests work without the map and check a node's time
 * arithmetic and the database defaults.
 */
#include "core/tr_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/document_writer.h"
#include "core/node_builders.h"

namespace zelk::core {
namespace {

// The queue is declared before the map because the map is constructed with it; members are
// destroyed in reverse order, so the queue also outlives the map.
class TrMapTest : public ::testing::Test {
 protected:
  output::OutputQueue queue;
  TrMap map{queue};

  // The new record is wrapped in an owner before the push, so it has one even when the map refuses
  // an unknown id.
  bool push_func(std::uint64_t id, std::uint64_t node_id, double start, std::string_view name) {
    return map.push_current(id, map.pool().own(new_func_node(map.pool(), node_id, start, name)));
  }
  // Call this only for an open id. The reference is to the map's own object, so a test that keeps
  // it sees the effect of later pops.
  Transaction& txn(std::uint64_t id) {
    Transaction* found = map.find(id);
    EXPECT_NE(found, nullptr);
    return *found;
  }
};

TEST_F(TrMapTest, SecondOpenKeepsTheFirstTransaction) {
  ASSERT_TRUE(map.set_transaction(7, "GET /x", std::nullopt));
  // A copy, not a reference: comparing it afterwards shows that the refused call did not replace
  // the transaction.
  std::string guid = txn(7).guid;
  EXPECT_FALSE(map.set_transaction(7, "other", "/p"));
  EXPECT_EQ(txn(7).base_name, "GET /x");
  EXPECT_EQ(txn(7).path, "");
  EXPECT_EQ(txn(7).guid, guid);
}

TEST_F(TrMapTest, CloseIntoParentThenRootInPlace) {
  map.set_transaction(1, "t", std::nullopt);
  push_func(1, 100, 10.0, "a");
  push_func(1, 200, 10.25, "b");

  EXPECT_EQ(map.pop_current(1, 200, 10.5), 100u);
  Transaction& t = txn(1);
  ASSERT_EQ(t.nodes_stack.size(), 1u);
  StackNode* root = t.nodes_stack[0];
  ASSERT_NE(root->childrens.first(), nullptr);
  EXPECT_EQ(root->childrens.first()->node_id, 200u);
  // The field is a running total. Closing the child takes off its 0.25 while the root is still
  // open; closing the root then adds 1.0, giving 0.75.
  EXPECT_DOUBLE_EQ(root->exclusive, -0.25);
  EXPECT_EQ(t.trace_node_count, 1);

  // Only the root is left: closed in place whatever node_id is given.
  EXPECT_EQ(map.pop_current(1, 999, 11.0), std::nullopt);
  EXPECT_EQ(t.nodes_stack.size(), 1u);
  EXPECT_DOUBLE_EQ(root->duration, 1.0);
  EXPECT_DOUBLE_EQ(root->exclusive, 0.75);
  EXPECT_EQ(t.trace_node_count, 2);

  // Closing the root again adds its duration again.
  EXPECT_EQ(map.pop_current(1, 100, 11.0), std::nullopt);
  EXPECT_DOUBLE_EQ(root->exclusive, 1.75);
  EXPECT_EQ(t.trace_node_count, 3);
}

TEST_F(TrMapTest, MismatchedPopDiscardsTheTopNode) {
  map.set_transaction(1, "t", std::nullopt);
  push_func(1, 1, 0.0, "a");
  push_func(1, 2, 1.0, "b");
  push_func(1, 3, 1.5, "c");  // child of b, discarded with it below
  EXPECT_EQ(map.pop_current(1, 3, 2.0), 2u);
  // Id 42 does not match b on top, so b is dropped together with c. Node a gets neither a child
  // nor any time taken off, but the pop still counts.
  EXPECT_EQ(map.pop_current(1, 42, 3.0), std::nullopt);
  Transaction& t = txn(1);
  ASSERT_EQ(t.nodes_stack.size(), 1u);
  EXPECT_TRUE(t.nodes_stack[0]->childrens.empty());
  EXPECT_EQ(t.nodes_stack[0]->exclusive, 0.0);
  EXPECT_EQ(t.trace_node_count, 2);
}

TEST_F(TrMapTest, MissesChangeNothing) {
  EXPECT_FALSE(push_func(5, 1, 0.0, "a"));
  EXPECT_EQ(map.pop_current(5, 1, 1.0), std::nullopt);
  EXPECT_FALSE(map.drop_transaction(5));
  // A drop that finds no transaction must not queue a document.
  EXPECT_EQ(queue.take(), std::nullopt);

  map.set_transaction(5, "t", std::nullopt);
  EXPECT_EQ(map.pop_current(5, 1, 1.0), std::nullopt);  // empty stack: not counted
  EXPECT_EQ(txn(5).trace_node_count, 0);
  EXPECT_TRUE(txn(5).nodes_stack.empty());
}

TEST_F(TrMapTest, TraceNodeCountWrapsAt256) {
  map.set_transaction(1, "t", std::nullopt);
  push_func(1, 1, 0.0, "root");
  // The root is never taken off by its own close, so it can be closed again and again. After 256
  // closes the count is back at 0.
  for (int i = 0; i < 256; ++i) map.pop_current(1, 1, 1.0);
  EXPECT_EQ(txn(1).trace_node_count, 0);
  map.pop_current(1, 1, 1.0);
  EXPECT_EQ(txn(1).trace_node_count, 1);
}

TEST_F(TrMapTest, DropQueuesOneDocumentAndFreesTheId) {
  map.set_transaction(9, "t", "/p");
  EXPECT_TRUE(map.drop_transaction(9));
  EXPECT_FALSE(map.drop_transaction(9));
  auto doc = queue.take();
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->document().find(R"("nodes_stack":[],"trace_node_count":0)"), std::string::npos)
      << doc->document();
  // The second drop failed, so the queue held exactly one document.
  EXPECT_EQ(queue.take(), std::nullopt);
  EXPECT_EQ(map.find(9), nullptr);
  EXPECT_TRUE(map.set_transaction(9, "again", std::nullopt));
}

TEST_F(TrMapTest, ManyIdsSurviveGrowthAndRemoval) {
  // Thread-id-like keys, including 0 and the largest value, inserted and
  // removed in an interleaved order to exercise probing and backward shifts.
  std::set<std::uint64_t> open;
  std::uint64_t key = 0;
  for (int i = 0; i < 5000; ++i) {
    key = key * 6364136223846793005ull + 1442695040888963407ull;
    // Keys other than the two extremes are multiples of 4096, so their low 12 bits are all zero.
    std::uint64_t id = (i == 0) ? 0 : (i == 1) ? ~0ull : (key & ~0xFFFull);
    if (open.insert(id).second) {
      ASSERT_TRUE(map.set_transaction(id, "t", std::nullopt));
    }
    // Removing the smallest id every third step mixes removals with growth; the set shows which
    // ids must remain.
    if (i % 3 == 2) {
      std::uint64_t victim = *open.begin();
      open.erase(open.begin());
      ASSERT_TRUE(map.drop_transaction(victim));
    }
  }
  EXPECT_EQ(map.size(), open.size());
  for (std::uint64_t id : open) EXPECT_NE(map.find(id), nullptr) << id;
  // Each successful drop queued a document, so the queue is emptied here.
  while (queue.take()) {
  }
}

TEST(CloseArithmetic, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double start, exclusive_before, end;
    double end_time, duration, exclusive;
  };
  const Case cases[] = {
      {1.0, 0.0, 2.0, 2.0, 1.0, 1.0},
      {1.0, -0.75, 2.0, 2.0, 1.0, 0.25},  // children lasted 0.75 of 1.0
      {1.0, -1.5, 2.0, 2.0, 1.0, 0.0},    // children longer than the node
      {5.0, 0.0, 4.0, 5.0, 0.0, 0.0},     // end before start clamps
      {1.0, 0.0, nan, nan, nan, nan},
      {nan, 0.0, 2.0, 2.0, nan, nan},
  };
  for (const Case& c : cases) {
    FuncNode node;
    node.open(1, c.start);
    // This field alone carries the child time into the close: -0.75 + 1.0 gives 0.25, while -1.5 +
    // 1.0 is held at 0.0.
    node.exclusive = c.exclusive_before;
    node.close(c.end);
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    EXPECT_TRUE(same(node.end_time, c.end_time)) << c.start << " " << c.end;
    EXPECT_TRUE(same(node.duration, c.duration)) << c.start << " " << c.end;
    EXPECT_TRUE(same(node.exclusive, c.exclusive)) << c.start << " " << c.end;
  }
}

TEST(DatabaseDefaults, ProductTable) {
  // The pool is declared before the node owners, so it is still there when they are destroyed.
  NodePool pool;
  struct Case {
    const char* product;
    const char* host;
    std::uint16_t port;
    const char* want_host;
    std::uint16_t want_port;
  };
  // Defaults need an exact product name, including case, and replace only what is missing: a given
  // host or port is kept.
  const Case cases[] = {
      {"PostgreSQL", "", 0, "127.0.0.1", 5432},
      {"MySQL", "", 0, "127.0.0.1", 3306},
      {"postgresql", "", 0, "", 0},
      {"MYSQL", "", 0, "", 0},
      {"PostgreSQL", "db", 0, "db", 5432},
      {"MySQL", "", 3307, "127.0.0.1", 3307},
      {"SQLite", "", 0, "", 0},
  };
  for (const Case& c : cases) {
    NodeOwner node = pool.own(
        new_database_node(pool, 1, 0.0, c.host, c.port, c.product, "db", "SELECT", "t", "q"));
    // The cast is valid because the builder above made a database node; the owner itself gives
    // only the base type.
    auto& db = static_cast<DatabaseNode&>(*node);
    EXPECT_EQ(db.host, c.want_host) << c.product;
    EXPECT_EQ(db.port, c.want_port) << c.product;
  }
  // The same product name on a cache node brings in no default host or port.
  NodeOwner cache = pool.own(new_cache_node(pool, 1, 0.0, "", 0, "PostgreSQL", "0", "GET"));
  EXPECT_EQ(static_cast<CacheNode&>(*cache).host, "");
  EXPECT_EQ(static_cast<CacheNode&>(*cache).port, 0);
}

}  // namespace
}  // namespace zelk::core
