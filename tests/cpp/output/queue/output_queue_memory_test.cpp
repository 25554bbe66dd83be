// The queue when memory runs out: nothing that settles an entry allocates
// (it runs in the worker's destructors, where an exception ends the
// process), an append that cannot place its entry leaves the queue as it
// was and counts the entry as lost, and the bound still drops when the
// hand-over to the freeing thread cannot grow.
//
// Allocations are failed on purpose by replacing the global operator new,
// so this file has a binary of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/document/document_size.h"
#include "core/store/transaction_cache.h"
#include "output/queue/output_queue.h"
#include "support/entries.h"

namespace {

// What fails on this thread while a test arms it: every allocation, or
// those of one size.
thread_local bool g_fail_all = false;
thread_local std::size_t g_fail_size = 0;
thread_local long g_failed = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_all || (g_fail_size != 0 && size == g_fail_size)) {
    ++g_failed;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined next to a `new`, GCC takes the free() for a
// mismatched deallocation (-Wmismatched-new-delete).
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zelk::output {
namespace {

class AllocationsFail {
 public:
  explicit AllocationsFail(std::size_t only_size = 0) {
    g_failed = 0;
    if (only_size == 0) {
      g_fail_all = true;
    } else {
      g_fail_size = only_size;
    }
  }
  ~AllocationsFail() {
    g_fail_all = false;
    g_fail_size = 0;
  }
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

std::vector<std::string> drain(OutputQueue& queue) {
  std::vector<std::string> out;
  while (auto entry = queue.take()) {
    out.emplace_back(document_of(*entry));
    queue.settle(std::move(*entry), ExchangeOutcome::Acknowledged);
  }
  return out;
}

TEST(QueueOutOfMemory, EntriesGoBackAndAreDroppedWithoutAllocating) {
  OutputQueue queue;
  constexpr int kEntries = 1000;
  for (int i = 0; i < kEntries; ++i) queue.append(text_entry(std::to_string(i)));
  const std::size_t bytes = queue.held_bytes();
  std::vector<OutputEntry> taken;
  for (int i = 0; i < kEntries; ++i) taken.push_back(std::move(*queue.take()));
  {
    AllocationsFail none_left;
    // Settled last to first, alternately failed once and not sent: each goes
    // back in front of those settled before it, so the order comes back.
    for (int i = kEntries - 1; i >= 0; --i) {
      const auto index = static_cast<std::size_t>(i);
      queue.settle(std::move(taken[index]),
                   i % 2 ? ExchangeOutcome::Failed : ExchangeOutcome::NotSent);
    }
    // A second failure drops the entry: again without a byte asked for.
    auto first = queue.take();
    queue.settle(std::move(*first), ExchangeOutcome::Acknowledged);
    auto second = queue.take();
    queue.settle(std::move(*second), ExchangeOutcome::Failed);
    EXPECT_EQ(g_failed, 0);
  }
  EXPECT_EQ(queue.lost_total(LossKind::SecondFailure), 1u);
  EXPECT_EQ(queue.held_bytes(), bytes - 2 * 1 /* "0", "1" */);
  const std::vector<std::string> rest = drain(queue);
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(kEntries - 2));
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], std::to_string(i + 2));
  EXPECT_EQ(queue.held_bytes(), 0u);
  EXPECT_TRUE(queue.idle());
}

// A line that must go back out of the writer's buffer cannot be copied:
// the entry goes back unwritable, and its drop is counted as memory's.
TEST(QueueOutOfMemory, ALineThatCannotBeKeptIsCountedAsLostForMemory) {
  core::TransactionCache cache;
  OutputQueue queue;
  cache.set_transaction(1, "t", "/" + std::string(5000, 'a'));
  std::unique_ptr<core::Transaction> ended = cache.drop_transaction(1);
  const std::size_t estimate = core::estimate_document_bytes(*ended);
  queue.append(OutputEntry(std::move(ended), estimate));
  auto entry = queue.take();
  ASSERT_FALSE(write_payload_line(*entry, core::JsonBuffer::of_this_thread()).empty());
  {
    AllocationsFail none_left;
    queue.settle(std::move(*entry), ExchangeOutcome::Failed);
  }
  entry = queue.take();
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->unwritable());
  queue.settle(std::move(*entry), ExchangeOutcome::Unwritable);
  EXPECT_EQ(queue.lost_total(LossKind::Memory), 1u);
  EXPECT_EQ(queue.held_bytes(), 0u);
  EXPECT_TRUE(queue.idle());
}

// The deque asks for a new block now and then; when it cannot have one, the
// append throws with the queue unchanged, its bytes included, and the entry
// counted as lost.
TEST(QueueOutOfMemory, AnAppendThatCannotPlaceItsEntryChangesNothingButTheCount) {
  OutputQueue queue;
  std::uint64_t refused = 0;
  int appended = 0;
  for (int i = 0; i < 64; ++i) {
    OutputEntry entry = text_entry(std::to_string(i));
    const std::size_t bytes_before = queue.held_bytes();
    const std::size_t documents_before = queue.held_documents();
    bool threw = false;
    {
      AllocationsFail none_left;
      try {
        queue.append(std::move(entry));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (threw) {
      ++refused;
      EXPECT_EQ(queue.held_bytes(), bytes_before);
      EXPECT_EQ(queue.held_documents(), documents_before);
    } else {
      ++appended;
    }
  }
  ASSERT_GT(refused, 0u);  // some appends needed a block
  EXPECT_EQ(queue.lost_total(LossKind::Memory), refused);
  const std::vector<std::string> kept = drain(queue);
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(appended));
  EXPECT_EQ(queue.held_bytes(), 0u);
}

// The bound's drops go to the freeing thread through a vector; when that
// cannot grow, they are freed where they are, and counted all the same.
TEST(QueueOutOfMemory, TheBoundDropsWhenTheHandOverCannotGrow) {
  OutputQueue queue(9);
  queue.append(text_entry("aaa"));
  queue.append(text_entry("bbb"));
  queue.append(text_entry("ccc"));
  {
    AllocationsFail only_the_hand_over(3 * sizeof(OutputEntry));  // the drops' vector
    queue.append(text_entry("ddddddddd"));                        // drops all three
    EXPECT_EQ(g_failed, 1);
  }
  EXPECT_EQ(queue.dropped_total(), 3u);
  EXPECT_EQ(queue.held_bytes(), 9u);
  EXPECT_EQ(drain(queue), std::vector<std::string>{"ddddddddd"});
}

}  // namespace
}  // namespace zelk::output
