#include "core/nodes/block_reserve.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "core/nodes/node_blocks.h"

namespace zelk::core::block_reserve {

namespace {

using node_blocks::kBlockBytes;

constexpr std::size_t kPageBytes = 4096;

// Constant-initialized and trivially destroyed: a thread may use them while
// the process exits.
std::array<std::atomic<void*>, kReserveSlots> slots{};
// Bumped by each prepare(); the maker sleeps on it (a futex word).
std::atomic<std::uint32_t> wake_word{0};
std::atomic<bool> maker_sleeping{false};
std::atomic<bool> maker_started{false};
// A block mapped by prepare() for the maker to fault in.
std::atomic<void*> to_fault{nullptr};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Blocks are mapped straight from the system, so that a block given back
// leaves the process at once. Under AddressSanitizer they come from its
// allocator instead: LeakSanitizer looks for pointers in the heap, not in
// memory mapped by hand, and records keep their texts' heap buffers.
void* map_block() {
#ifdef ZELK_NODE_BLOCKS_ASAN
  void* block = std::aligned_alloc(kBlockBytes, kBlockBytes);
  if (!block) throw std::bad_alloc();
#else
  // Twice the size, then the ends trimmed off: what is left is aligned.
  void* raw =
      ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(std::uintptr_t{kBlockBytes} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = start + 2 * kBlockBytes - (aligned + kBlockBytes);
  if (tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes),  // NOLINT(performance-no-int-to-ptr)
             tail);
  }
  void* block = reinterpret_cast<void*>(aligned);  // NOLINT(performance-no-int-to-ptr)
#endif
  // Where transparent huge pages are on "madvise", this asks for one; elsewhere
  // it changes nothing.
  (void)::madvise(block, kBlockBytes, MADV_HUGEPAGE);
  return block;
}

void unmap_block(void* block) noexcept {
#ifdef ZELK_NODE_BLOCKS_ASAN
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): paired with aligned_alloc
#else
  ::munmap(block, kBlockBytes);
#endif
}

// Faults the block's pages in, on the calling thread, one write a page. (Not
// MADV_POPULATE_WRITE: it holds the process's memory map lock for the whole
// block, which would stall the request's thread at its next mapping.)
void fault_in(void* block) noexcept {
  auto* bytes = static_cast<volatile char*>(block);
  for (std::size_t at = 0; at < kBlockBytes; at += kPageBytes) bytes[at] = 0;
}

bool put(void* block) noexcept {
  for (auto& slot : slots) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void* pop() noexcept {
  for (auto& slot : slots) {
    if (!slot.load(std::memory_order_relaxed)) continue;
    if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
  }
  return nullptr;
}

// Gives back what waits beyond `keep` blocks.
void trim(std::size_t keep) noexcept {
  while (waiting() > keep) {
    void* block = pop();
    if (!block) return;
    unmap_block(block);
  }
}

// Faults in the block handed over, if any, and puts it in the reserve.
void fill() noexcept {
  void* block = to_fault.exchange(nullptr, std::memory_order_acquire);
  if (!block) return;
  fault_in(block);
  if (!put(block)) unmap_block(block);
}

// True when the wait ended by time, with no prepare() since `seen`.
bool sleep_while(std::uint32_t seen) noexcept {
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(kReserveIdleRelease.count());
  maker_sleeping.store(true);
  const long woke = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word),
                              FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
  const bool timed_out = woke != 0 && errno == ETIMEDOUT;
  maker_sleeping.store(false);
  return timed_out && wake_word.load() == seen;
}

[[noreturn]] void run_maker() noexcept {
  // Runs only on a core that nothing else wants: a request's thread never
  // waits for it (a block it did not make in time is taken untouched). Not
  // under AddressSanitizer, whose leak check stops every thread at exit: one
  // of the idle class can take seconds to stop on a busy machine.
#ifndef ZELK_NODE_BLOCKS_ASAN
  sched_param idle{};
  (void)::sched_setscheduler(0, SCHED_IDLE, &idle);
#endif
  for (;;) {
    // Read before the work: a prepare() after this changes the word, and the
    // wait below then returns at once.
    const std::uint32_t seen = wake_word.load();
    fill();
    if (sleep_while(seen)) trim(kReadyBlocks);  // nobody needed a block for a while
  }
}

void start_maker() noexcept {
  // The maker takes no signal: the process's handlers run on its own threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(run_maker).detach();
  } catch (const std::exception&) {
    // No thread (or no memory for one): carvers fault their own blocks in,
    // as with an empty reserve.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

std::size_t waiting() noexcept {
  std::size_t count = 0;
  for (const auto& slot : slots)
    if (slot.load(std::memory_order_relaxed) != nullptr) ++count;
  return count;
}

void prepare() noexcept {
  if (!maker_started.load(std::memory_order_relaxed) && !maker_started.exchange(true)) {
    start_maker();
  }
  // Mapped here, faulted in by the maker: the maker changes no mapping, so it
  // never holds the memory map lock that this thread's next mapping needs.
  if (waiting() < kReadyBlocks && !to_fault.load(std::memory_order_relaxed)) {
    try {
      void* block = map_block();
      void* none = nullptr;
      if (!to_fault.compare_exchange_strong(none, block, std::memory_order_release)) {
        unmap_block(block);
      }
    } catch (const std::bad_alloc&) {
      return;  // the carver maps its next block itself
    }
  }
  wake_word.fetch_add(1);
  if (maker_sleeping.load()) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word), FUTEX_WAKE_PRIVATE, 1,
              nullptr, nullptr, 0);
  }
}

void* take() {
  if (void* block = pop()) return block;
  // One the maker has not reached yet (it had no core to run on): its pages
  // fault in as records are carved, as in a block mapped here.
  if (void* block = to_fault.exchange(nullptr, std::memory_order_acquire)) return block;
  return map_block();
}

void give(void* block) noexcept {
  if (!put(block)) unmap_block(block);
}

void forget_maker_in_child() noexcept {
  // The maker is the parent's thread: this process has none until it asks.
  maker_sleeping.store(false);
  maker_started.store(false);
}

}  // namespace zelk::core::block_reserve
