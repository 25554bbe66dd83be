#include "output/exit_flush.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "output/output_queue.h"
#include "output/tls_context.h"

namespace zelk::output {

void flush_at_exit() noexcept {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  try {
    OutputQueue& queue = output_queue();
    (void)queue.flush(OutputQueue::Clock::now() + kExitFlushTime);
    // Workers left alone would go on using the TLS library while the exit
    // tears it down.
    queue.stop_workers();
  } catch (...) {
    // Locking can only fail on a broken mutex: exit goes on without the flush.
  }
}

void register_exit_flush() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      init_tls_library();
      std::atexit(&flush_at_exit);
    });
  } catch (...) {
    // call_once reports a failure to start a thread-safe wait; the
    // interpreter's exit hook still flushes.
  }
}

}  // namespace zelk::output
