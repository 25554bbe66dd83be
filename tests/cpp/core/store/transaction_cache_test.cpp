/*
 * Drives a cache that holds one open transaction per id, each with a stack of running nodes. A
 * push puts a node on top, a pop closes the top node into the one below it, and a drop hands the
 * whole transaction to the caller and frees its id. Many checks read the state back as JSON text,
 * so they fix field order and number format as well as values. Later tests cover key handling
 * under growth, nodes freed on other threads and callers running at once; the last two check a
 * node's time arithmetic and the database defaults.
 */
#include "core/store/transaction_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/document/document_writer.h"

namespace zelk::core {
namespace {

// Returns empty text when the id is not open, which the test for misses relies on.
std::string dump(TransactionCache& cache, std::uint64_t id) {
  JsonBuffer out;
  if (!cache.dump_transaction(id, out)) return {};
  return out.to_string();
}

// The "nodes_stack" array of a dump: the part a test about nodes looks at.
std::string nodes_of(TransactionCache& cache, std::uint64_t id) {
  // Needs an open id: with no document the first find yields npos, and substr throws. The cut also
  // depends on "trace_node_count" directly following the array in the output.
  const std::string doc = dump(cache, id);
  const std::size_t from = doc.find(R"("nodes_stack":)");
  const std::size_t to = doc.find(R"(,"trace_node_count")");
  return doc.substr(from, to - from);
}

TEST(TransactionCache, SecondOpenKeepsTheFirstTransaction) {
  TransactionCache cache;
  ASSERT_TRUE(cache.set_transaction(7, "GET /x", std::nullopt));
  const std::string first = dump(cache, 7);
  EXPECT_FALSE(cache.set_transaction(7, "other", "/p"));
  // Comparing whole documents shows that the refused call left every dumped field alone, not just
  // the name and path.
  EXPECT_EQ(dump(cache, 7), first);
  EXPECT_NE(first.find(R"({"base_name":"GET /x",)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"(,"path":""})"), std::string::npos) << first;
}

TEST(TransactionCache, CloseIntoParentThenRootInPlace) {
  TransactionCache cache;
  // The times are multiples of 0.25, which a double holds exactly, so the printed text can be
  // compared without rounding.
  cache.set_transaction(1, "t", std::nullopt);
  cache.push_current(1, 100, 10.0, {"a"});
  cache.push_current(1, 200, 10.25, {"b"});
  EXPECT_EQ(cache.get_transaction_start_time(1), 10.0);

  // Node 200 lasted 10.5 - 10.25 = 0.25. The pop returns 100, the id of the node that is on top
  // afterwards.
  EXPECT_EQ(cache.pop_current(1, 200, 10.5), 100u);
  // Only the root is left: closed in place whatever node_id is given.
  EXPECT_EQ(cache.pop_current(1, 999, 11.0), std::nullopt);
  EXPECT_EQ(cache.get_transaction_end_time(1), 11.0);
  // The root lasted 11.0 - 10.0 = 1.0 and its own time is 1.0 - 0.25 = 0.75. It stays on the stack
  // after closing, which is why it still shows up in the dump.
  EXPECT_EQ(nodes_of(cache, 1),
            R"("nodes_stack":[{"type":"Func","node_id":100,"childrens":[)"
            R"({"type":"Func","node_id":200,"childrens":[],"start_time":10.25,"end_time":10.5,)"
            R"("exclusive":0.25,"node_count":0,"duration":0.25,"func_name":"b"}],)"
            R"("start_time":10.0,"end_time":11.0,"exclusive":0.75,"node_count":0,)"
            R"("duration":1.0,"func_name":"a"}])");
  EXPECT_NE(dump(cache, 1).find(R"("trace_node_count":2,)"), std::string::npos);
}

// A node's own time never exceeds its duration, however often the root is
// closed; a child closed into it between closes still lowers it at once.
TEST(TransactionCache, ClosingTheRootAgainKeepsItsOwnTimeWithinItsDuration) {
  TransactionCache cache;
  cache.set_transaction(1, "t", std::nullopt);
  cache.push_current(1, 1, 0.0, {"root"});
  cache.pop_current(1, 1, 10.0);
  cache.pop_current(1, 1, 10.0);
  EXPECT_EQ(nodes_of(cache, 1),
            R"("nodes_stack":[{"type":"Func","node_id":1,"childrens":[],"start_time":0.0,)"
            R"("end_time":10.0,"exclusive":10.0,"node_count":0,"duration":10.0,)"
            R"("func_name":"root"}])");

  // A closed root still accepts children. This one lasts 5.0 - 2.0 = 3.0, so the root's own time
  // drops from 10.0 to 7.0 before the root is closed again.
  cache.push_current(1, 2, 2.0, {"child"});
  EXPECT_EQ(cache.pop_current(1, 2, 5.0), 1u);
  EXPECT_EQ(nodes_of(cache, 1),
            R"("nodes_stack":[{"type":"Func","node_id":1,"childrens":[)"
            R"({"type":"Func","node_id":2,"childrens":[],"start_time":2.0,"end_time":5.0,)"
            R"("exclusive":3.0,"node_count":0,"duration":3.0,"func_name":"child"}],)"
            R"("start_time":0.0,"end_time":10.0,"exclusive":7.0,"node_count":0,)"
            R"("duration":10.0,"func_name":"root"}])");

  // The new close starts from the full duration and takes the children off once: 12.0 - 3.0 = 9.0,
  // not 7.0 + 12.0.
  cache.pop_current(1, 1, 12.0);
  EXPECT_EQ(nodes_of(cache, 1),
            R"("nodes_stack":[{"type":"Func","node_id":1,"childrens":[)"
            R"({"type":"Func","node_id":2,"childrens":[],"start_time":2.0,"end_time":5.0,)"
            R"("exclusive":3.0,"node_count":0,"duration":3.0,"func_name":"child"}],)"
            R"("start_time":0.0,"end_time":12.0,"exclusive":9.0,"node_count":0,)"
            R"("duration":12.0,"func_name":"root"}])");
}

TEST(TransactionCache, MismatchedPopDiscardsTheTopNode) {
  TransactionCache cache;
  cache.set_transaction(1, "t", std::nullopt);
  cache.push_current(1, 1, 0.0, {"a"});
  cache.push_current(1, 2, 1.0, {"b"});
  cache.push_current(1, 3, 1.5, {"c"});  // child of b, discarded with it below
  EXPECT_EQ(cache.pop_current(1, 3, 2.0), 2u);
  // The top node is now b with id 2, so 42 does not match. Node b is removed without being
  // attached to a, and no parent id is returned.
  EXPECT_EQ(cache.pop_current(1, 42, 3.0), std::nullopt);
  // Node a was never closed and gained no child, so its end, duration and own time are all still
  // zero.
  EXPECT_EQ(nodes_of(cache, 1),
            R"("nodes_stack":[{"type":"Func","node_id":1,"childrens":[],"start_time":0.0,)"
            R"("end_time":0.0,"exclusive":0.0,"node_count":0,"duration":0.0,"func_name":"a"}])");
  // The mismatched pop counts too: one for closing c, one for discarding b.
  EXPECT_NE(dump(cache, 1).find(R"("trace_node_count":2,)"), std::string::npos);
}

TEST(TransactionCache, MissesChangeNothing) {
  TransactionCache cache;
  EXPECT_FALSE(cache.push_current(5, 1, 0.0, {"a"}));
  EXPECT_FALSE(cache.push_current_cache(5, 1, 0.0, {}));
  EXPECT_EQ(cache.pop_current(5, 1, 1.0), std::nullopt);
  EXPECT_EQ(cache.drop_transaction(5), nullptr);
  EXPECT_EQ(cache.get_transaction(5), std::nullopt);
  EXPECT_FALSE(cache.set_transaction_path(5, "/p"));
  EXPECT_EQ(dump(cache, 5), "");
  EXPECT_EQ(cache.get_transaction_start_time(5), 0.0);
  EXPECT_EQ(cache.size(), 0u);

  // From here the id is open but its stack is empty, a different miss from an unknown id: the
  // transaction is found, yet there is nothing to close.
  cache.set_transaction(5, "t", std::nullopt);
  EXPECT_EQ(cache.get_transaction(5), 5u);
  EXPECT_EQ(cache.pop_current(5, 1, 1.0), std::nullopt);  // empty stack: not counted
  EXPECT_EQ(cache.get_transaction_end_time(5), 0.0);
  EXPECT_NE(dump(cache, 5).find(R"("nodes_stack":[],"trace_node_count":0,)"), std::string::npos);
}

TEST(TransactionCache, TraceNodeCountWrapsAt256) {
  TransactionCache cache;
  cache.set_transaction(1, "t", std::nullopt);
  cache.push_current(1, 1, 0.0, {"root"});
  // The root stays on the stack after each close, so one node is enough to raise the count 256
  // times. The count then goes from 255 back to 0, and the next close makes it 1.
  for (int i = 0; i < 256; ++i) cache.pop_current(1, 1, 1.0);
  EXPECT_NE(dump(cache, 1).find(R"("trace_node_count":0,)"), std::string::npos);
  cache.pop_current(1, 1, 1.0);
  EXPECT_NE(dump(cache, 1).find(R"("trace_node_count":1,)"), std::string::npos);
}

TEST(TransactionCache, DropHandsOverTheTransactionAndFreesTheId) {
  TransactionCache cache;
  cache.set_transaction(9, "t", "/p");
  cache.set_transaction_path(9, "/q");
  cache.push_current(9, 1, 0.0, {"root"});
  // The caller now owns the transaction, with its root still open on the stack. The cache forgets
  // the id at once, so a second drop returns null and the id can be opened again.
  std::unique_ptr<Transaction> ended = cache.drop_transaction(9);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(cache.drop_transaction(9), nullptr);
  EXPECT_EQ(ended->path, "/q");
  EXPECT_EQ(ended->nodes_stack.size(), 1u);
  EXPECT_EQ(cache.get_transaction(9), std::nullopt);
  EXPECT_TRUE(cache.set_transaction(9, "again", std::nullopt));
}

TEST(TransactionCache, EndedTransactionsFreedOnOtherThreadsGiveTheirNodesBack) {
  TransactionCache cache;
  // Ended transactions are freed on another thread while this one keeps
  // pushing: the nodes come back through the pool's lock-free list.
  std::vector<std::unique_ptr<Transaction>> ended;
  // Each round nests 20 nodes and closes 20 down to 2, leaving node 1 on the stack with a chain of
  // 19 descendants. Freeing one transaction therefore gives back a whole tree.
  for (std::uint64_t id = 1; id <= 200; ++id) {
    cache.set_transaction(id, "t", std::nullopt);
    for (std::uint64_t n = 1; n <= 20; ++n) cache.push_current(id, n, 0.0, {"f"});
    for (std::uint64_t n = 20; n >= 2; --n) cache.pop_current(id, n, 1.0);
    ended.push_back(cache.drop_transaction(id));
  }
  // Only this thread touches the vector until the join, and the join comes before the cache goes
  // out of scope, so the nodes always have a pool to return to.
  std::thread freer([&] { ended.clear(); });
  for (std::uint64_t id = 1000; id < 1200; ++id) {
    cache.set_transaction(id, "t", std::nullopt);
    // The mix of a database node and a function node asks for records of both kinds while function
    // records are coming back. The second push has no name, so it must show the default "unknow"
    // and not the "f" of an earlier use.
    cache.push_current_database(id, 1, 0.0, {.database_product = "PostgreSQL"});
    cache.push_current(id, 2, 0.0, {});
    EXPECT_EQ(cache.pop_current(id, 2, 1.0), 1u);
    EXPECT_NE(nodes_of(cache, id).find(R"("func_name":"unknow"}],"start_time":0.0,)"),
              std::string::npos);
    cache.drop_transaction(id);
  }
  freer.join();
}

TEST(TransactionCache, ManyIdsSurviveGrowthAndRemoval) {
  // Thread-id-like keys, including 0 and the largest value, inserted and
  // removed in an interleaved order to exercise probing and backward shifts.
  TransactionCache cache;
  std::set<std::uint64_t> open;
  std::uint64_t key = 0;
  for (int i = 0; i < 5000; ++i) {
    // The multiply-and-add step gives a repeatable sequence, wrapping modulo 2^64. Clearing the
    // low 12 bits makes each generated key a multiple of 4096, so the keys differ only in their
    // upper bits.
    key = key * 6364136223846793005ull + 1442695040888963407ull;
    std::uint64_t id = (i == 0) ? 0 : (i == 1) ? ~0ull : (key & ~0xFFFull);
    // The set is the reference model. A repeated key is skipped here because opening it again
    // would return false and fail the assertion.
    if (open.insert(id).second) {
      ASSERT_TRUE(cache.set_transaction(id, "t", std::nullopt));
    }
    // Every third step drops the smallest open id, so the map still grows by about two entries per
    // three steps. Id 0 goes in at step 0 and is dropped at step 2, while the largest value stays
    // to the end.
    if (i % 3 == 2) {
      std::uint64_t victim = *open.begin();
      open.erase(open.begin());
      ASSERT_NE(cache.drop_transaction(victim), nullptr);
    }
  }
  EXPECT_EQ(cache.size(), open.size());
  for (std::uint64_t id : open) EXPECT_EQ(cache.get_transaction(id), id);
}

// Threads on their own ids, with readers of other ids, never see each
// other's nodes and all finish.
TEST(TransactionCache, ConcurrentCallersKeepTheirTransactionsApart) {
  TransactionCache cache;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works on an id of its own, from 1000 to 1003. The lookup of the next thread's
      // id may hit or miss depending on timing, so its result is ignored.
      const std::uint64_t id = 1000 + static_cast<std::uint64_t>(t);
      for (int round = 0; round < kRounds; ++round) {
        cache.set_transaction(id, "t", std::nullopt);
        // The thread number serves as the start time, so reading another thread's transaction
        // would show up as a wrong value below.
        cache.push_current(id, 1, static_cast<double>(t), {"root"});
        cache.push_current(id, 2, static_cast<double>(t), {"child"});
        if (cache.pop_current(id, 2, 1.0 + t) != 1u) ++wrong;
        if (cache.get_transaction_start_time(id) != static_cast<double>(t)) ++wrong;
        (void)cache.get_transaction(1000 + static_cast<std::uint64_t>((t + 1) % kThreads));
        // The drop ends the round and frees the id for the next one. Only the root may be left on
        // the stack, since the child was closed into it.
        std::unique_ptr<Transaction> ended = cache.drop_transaction(id);
        if (!ended || ended->nodes_stack.size() != 1) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.size(), 0u);
}

// Closing gives duration = end - start, then adds the negative child time and stops at zero. NaN
// must pass through the clamps: a NaN start spoils the duration and own time, but the end time
// stays 2.0.
TEST(CloseArithmetic, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double start, minus_children, end;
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
    // Puts the node in the state it has after its children closed, with both fields holding their
    // summed time as a negative number.
    node.minus_children = node.exclusive = c.minus_children;
    node.close(c.end);
    // NaN never equals itself, so two NaNs are matched explicitly.
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    EXPECT_TRUE(same(node.end_time, c.end_time)) << c.start << " " << c.end;
    EXPECT_TRUE(same(node.duration, c.duration)) << c.start << " " << c.end;
    EXPECT_TRUE(same(node.exclusive, c.exclusive)) << c.start << " " << c.end;
  }
}

TEST(DatabaseDefaults, ProductTable) {
  struct Case {
    const char* product;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    const char* want_host_port;
  };
  // The product name is matched with its case, and host and port are filled in separately: port
  // 3307 is kept while the missing host still gets its default.
  const Case cases[] = {
      {"PostgreSQL", std::nullopt, std::nullopt, R"("host":"127.0.0.1","port":5432,)"},
      {"MySQL", "", 0, R"("host":"127.0.0.1","port":3306,)"},
      {"postgresql", std::nullopt, std::nullopt, R"("host":"","port":0,)"},
      {"MYSQL", std::nullopt, std::nullopt, R"("host":"","port":0,)"},
      {"PostgreSQL", "db", std::nullopt, R"("host":"db","port":5432,)"},
      {"MySQL", std::nullopt, 3307, R"("host":"127.0.0.1","port":3307,)"},
      {"SQLite", std::nullopt, std::nullopt, R"("host":"","port":0,)"},
  };
  // A new cache for each row lets every row use id 1 and keeps its dump down to a single node.
  for (const Case& c : cases) {
    TransactionCache cache;
    cache.set_transaction(1, "t", std::nullopt);
    cache.push_current_database(1, 1, 0.0,
                                {.database_product = c.product, .host = c.host, .port = c.port});
    EXPECT_NE(dump(cache, 1).find(c.want_host_port), std::string::npos) << c.product;
  }
  // Cache nodes take no defaults.
  TransactionCache cache;
  cache.set_transaction(1, "t", std::nullopt);
  cache.push_current_cache(1, 1, 0.0, {.database_product = "PostgreSQL"});
  EXPECT_NE(dump(cache, 1).find(R"("host":"","port":0,)"), std::string::npos);
}

}  // namespace
}  // namespace zelk::core
