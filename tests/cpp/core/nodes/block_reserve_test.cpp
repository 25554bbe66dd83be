#include "core/nodes/block_reserve.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/nodes/node_blocks.h"

namespace zelk::core::block_reserve {
namespace {

using node_blocks::kBlockBytes;

// Waits (generously: the machine may be busy) until the maker has a block ready.
bool wait_for_ready_block() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void drain(std::vector<void*>& into) {
  while (waiting() > 0) into.push_back(take());
}

// Pages of the block that are resident now, without touching any.
std::size_t resident_pages(void* block) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> present(kBlockBytes / page);
  if (mincore(block, kBlockBytes, present.data()) != 0) return 0;
  std::size_t count = 0;
  for (unsigned char p : present) count += p & 1u;
  return count;
}

// What a carver asks for ahead arrives on another thread, its pages already
// faulted in: the carver's thread never waits for the kernel to clear them.
TEST(BlockReserve, APreparedBlockArrivesWithItsPagesFaultedIn) {
  std::vector<void*> taken;
  drain(taken);
  prepare();
  ASSERT_TRUE(wait_for_ready_block());
  void* block = take();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kBlockBytes, 0u);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(block), kBlockBytes / page);
  taken.push_back(block);
  for (void* b : taken) give(b);
}

// Blocks given back wait for reuse up to the reserve's bound; the rest leave
// the process.
TEST(BlockReserve, KeepsAtMostItsSlots) {
  std::vector<void*> blocks;
  drain(blocks);
  while (blocks.size() < kReserveSlots + 3) blocks.push_back(take());
  for (void* b : blocks) give(b);
  EXPECT_EQ(waiting(), kReserveSlots);
  std::vector<void*> again;
  drain(again);
  EXPECT_EQ(again.size(), kReserveSlots);
  for (void* b : again) give(b);
}

#if defined(__SANITIZE_THREAD__)
#define ZELK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELK_TEST_TSAN 1
#endif
#endif

// A forked child has no maker of the parent's: its first request starts one.
TEST(BlockReserve, AForkedChildStartsItsOwnMaker) {
#ifdef ZELK_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer cannot run a thread started in the forked child of a "
                  "threaded process";
#endif
  // The module registers this step at import (init/process_hooks.cpp).
  static const int registered = pthread_atfork(nullptr, nullptr, &forget_maker_in_child);
  ASSERT_EQ(registered, 0);
  prepare();  // the parent's maker runs
  ASSERT_TRUE(wait_for_ready_block());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<void*> taken;
    drain(taken);  // what the parent had ready, inherited
    prepare();
    _exit(wait_for_ready_block() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelk::core::block_reserve
