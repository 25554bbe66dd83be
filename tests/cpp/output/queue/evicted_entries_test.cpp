// Entries the queue's bound drops are freed on a background thread, or by
// the caller once too much waits; nothing is ever left unfreed (the units
// run under LeakSanitizer and ThreadSanitizer in CI).
#include "output/queue/evicted_entries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/document/document_size.h"
#include "core/store/transaction_cache.h"
#include "output/queue/output_queue.h"
#include "support/entries.h"

namespace zelk::output {
namespace {

using namespace std::chrono_literals;

std::vector<OutputEntry> documents(std::size_t count, std::size_t bytes) {
  std::vector<OutputEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(text_entry(std::string(bytes, 'x')));
  return out;
}

bool eventually_empty(const EvictedEntries& evicted) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (evicted.pending() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return evicted.pending() == 0;
}

TEST(EvictedEntries, EveryHandOverIsTakenAndFreedWhateverItsSize) {
  const struct {
    const char* name;
    std::size_t count;
    std::size_t bytes;
  } cases[] = {
      {"a few small ones", 3, 100},
      {"more than may wait: the caller frees them", 2, kMaxPendingEvictedBytes},
      {"none", 0, 0},
  };
  EvictedEntries evicted;
  for (const auto& row : cases) {
    auto entries = documents(row.count, row.bytes);
    evicted.hand_over(entries);
    EXPECT_TRUE(entries.empty()) << row.name;
    EXPECT_TRUE(eventually_empty(evicted)) << row.name;
  }
}

TEST(EvictedEntries, WhatIsPendingAtDestructionIsFreedToo) {
  auto evicted = std::make_unique<EvictedEntries>();
  for (int round = 0; round < 50; ++round) {
    auto entries = documents(20, 1000);
    evicted->hand_over(entries);
  }
  evicted.reset();  // joins the thread; LeakSanitizer checks the rest
}

// The queue at its bound drops ended transactions, whole trees, which the
// background thread frees while this one goes on recording in the same
// store: the sanitizer runs check the hand-back of their nodes.
TEST(EvictedEntries, TransactionsDroppedAtTheBoundAreFreedWhileRecordingGoesOn) {
  core::TransactionCache cache;
  OutputQueue queue(/*max_bytes=*/20'000);
  for (std::uint64_t id = 1; id <= 40; ++id) {
    cache.set_transaction(id, "GET /t", "/t");
    cache.push_current(id, 1, 1.0, {"root"});
    for (std::uint64_t node = 10; node < 60; ++node) {
      cache.push_current(id, node, 1.5, {"child"});
      cache.pop_current(id, node, 1.75);
    }
    cache.pop_current(id, 1, 2.0);
    auto ended = cache.drop_transaction(id);
    const std::size_t estimate = core::estimate_document_bytes(*ended);
    queue.append(OutputEntry(std::move(ended), estimate));
  }
  EXPECT_GT(queue.dropped_total(), 0u);
  EXPECT_LE(queue.held_bytes(), 20'000u);
}

}  // namespace
}  // namespace zelk::output
