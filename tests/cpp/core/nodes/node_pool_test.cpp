#include "core/nodes/node_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/nodes/node_builders.h"

namespace zelk::core {
namespace {

// A tree given back on another thread comes back kind by kind: every record
// is reused for its own kind, and a record whose texts grew past the kept
// capacity is freed instead.
TEST(NodePool, RecordsGivenBackOnAnotherThreadAreReusedByKind) {
  NodePool pool;
  FuncNode* root = new_func_node(pool, 1, 0.0, {"root"});
  CacheNode* cache = new_cache_node(pool, 2, 0.0, {.host = "c"});
  FuncNode* leaf = new_func_node(pool, 3, 0.0, {"leaf"});
  const std::string huge(NodePool::kMaxKeptTextCapacity + 1, 's');
  DatabaseNode* big = new_database_node(pool, 4, 0.0, {.sql = huge});
  cache->childrens.append(leaf);
  root->childrens.append(cache);
  root->childrens.append(big);

  std::thread([&] { pool.give_back(root); }).join();

  std::set<StackNode*> funcs{pool.acquire<FuncNode>(), pool.acquire<FuncNode>()};
  EXPECT_EQ(funcs, (std::set<StackNode*>{root, leaf}));
  EXPECT_EQ(pool.acquire<CacheNode>(), cache);
  DatabaseNode* fresh = pool.acquire<DatabaseNode>();
  // A kept record would come back with its large SQL buffer still attached.
  EXPECT_EQ(fresh->sql.heap_capacity(), 0u);
  // Nothing is left over: the next records are new ones.
  FuncNode* next = pool.acquire<FuncNode>();
  EXPECT_EQ(funcs.count(next), 0u);
  for (StackNode* node : {static_cast<StackNode*>(next), static_cast<StackNode*>(fresh)}) {
    node->open(9, 0.0);
    pool.give_back(node);
  }
  for (StackNode* node : funcs) {
    node->open(9, 0.0);
    pool.give_back(node);
  }
  cache->open(9, 0.0);
  pool.give_back(cache);
}

}  // namespace
}  // namespace zelk::core
