#include "core/rw_lock.h"

#include <gtest/gtest.h>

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
