#include "core/store/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zelk::core {
namespace {

TEST(RwLock, WritersExcludeEveryoneReadersShare) {
  RwLock lock;
  long counter = 0;  // unsynchronized on purpose: the lock must order it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        std::lock_guard<RwLock> guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80'000);

  // Two readers at once: the second takes the lock while the first holds it.
  std::shared_lock<RwLock> first(lock);
  bool second_got_in = false;
  std::thread reader([&] {
    std::shared_lock<RwLock> second(lock);
    second_got_in = true;
  });
  reader.join();
  EXPECT_TRUE(second_got_in);
}

// Readers and writers really overlapping, as they would without the
// interpreter lock: writers exclude everyone, readers only writers, and
// every thread finishes (a reader's attempt while a writer holds the lock
// must not disturb the count the writer's unlock leaves).
TEST(RwLock, MixedReadersAndWritersExcludeAndProgress) {
  // Enough rounds that a lock losing count under overlap hangs here: the
  // earlier unlock that stored 0 hung within two million.
  constexpr long kRounds = 2'000'000;
  RwLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  std::atomic<long> reads{0};
  long writes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (long i = 0; i < kRounds; ++i) {
        std::lock_guard<RwLock> guard(lock);
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
        ++writes;
        writers_inside.fetch_sub(1);
      }
    });
    threads.emplace_back([&] {
      for (long i = 0; i < kRounds; ++i) {
        std::shared_lock<RwLock> guard(lock);
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0) ++violations;
        reads.fetch_add(1);
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(writes, 2 * kRounds);
  EXPECT_EQ(reads.load(), 2 * kRounds);
  // Nothing left held: both modes can still be taken (a lost count hangs here).
  lock.lock();
  lock.unlock();
  lock.lock_shared();
  lock.unlock_shared();
}

TEST(RwLockDeathTest, ReentryByTheHolderEndsTheProcess) {
  // Waiting on itself would hang the host for ever; it stops loudly instead.
  EXPECT_DEATH(
      {
        RwLock lock;
        lock.lock();
        lock.lock();
      },
      "re-entered");
  EXPECT_DEATH(
      {
        RwLock lock;
        lock.lock();
        lock.lock_shared();
      },
      "re-entered");
}

}  // namespace
}  // namespace zelk::core
