#include "core/nodes/node_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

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

// Two trees given back together hold more records of a kind than the pool
// keeps: it keeps the cap's worth, each of them handed out once, in chains
// long enough for every record to name one further down, and frees the rest.
TEST(NodePool, KeepsACapOfEachKindAndHandsEachKeptRecordOutOnce) {
  NodePool pool;
  constexpr std::size_t kPerTree = NodePool::kMaxFreePerKind / 2 + 10;
  std::set<StackNode*> given;
  std::vector<FuncNode*> roots;
  for (int tree = 0; tree < 2; ++tree) {
    FuncNode* root = new_func_node(pool, 1, 0.0, {"root"});
    given.insert(root);
    for (std::size_t i = 1; i < kPerTree; ++i) {
      FuncNode* child = new_func_node(pool, i + 1, 0.0, {"child"});
      root->childrens.append(child);
      given.insert(child);
    }
    roots.push_back(root);
  }
  std::thread([&] {
    for (FuncNode* root : roots) pool.give_back(root);
  }).join();

  std::set<StackNode*> reused;
  std::vector<StackNode*> fresh;
  for (std::size_t i = 0; i < NodePool::kMaxFreePerKind + 5; ++i) {
    StackNode* node = pool.acquire<FuncNode>();
    node->open(i, 0.0);
    if (given.count(node) != 0) {
      EXPECT_TRUE(reused.insert(node).second) << "a kept record was handed out twice";
    } else {
      fresh.push_back(node);
    }
  }
  EXPECT_EQ(reused.size(), NodePool::kMaxFreePerKind);
  EXPECT_EQ(fresh.size(), 5u);
  for (StackNode* node : reused) pool.give_back(node);
  for (StackNode* node : fresh) pool.give_back(node);
}

}  // namespace
}  // namespace zelk::core
