/*
 * Starts an output worker on a detached thread and reports whether the thread could be created,
 * not whether the collector was reached. The strings are moved into the worker's output object,
 * which the thread then owns.
 */
#include "output/activate.h"

#include <exception>
#include <thread>

#include "logging/log.h"
#include "output/collector_output.h"
#include "output/exit_flush.h"
#include "output/worker_life.h"
#include "output/worker_signals.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

void run_worker(ZelkCollectorOutput output) noexcept {
  block_sigpipe_on_this_thread();
  try {
    output.start();
  } catch (const std::exception& error) {
    // Only memory exhaustion gets here; ending the thread beats ending the host.
    ZELK_LOG(Level::Error, kTargetOutput, "Output worker stopped: ", error.what());
  } catch (...) {
    ZELK_LOG(Level::Error, kTargetOutput, "Output worker stopped");
  }
}

}  // namespace

bool activate(std::string token, std::string addr) noexcept {
  try {
    std::string token_line = std::move(token);
    token_line += "\r\n";
    // Comes before the thread exists, so the TLS library is initialized before this worker can use
    // it.
    register_exit_flush();
    // The handle counts the worker as active from here on. If the thread cannot be created,
    // destroying the output takes it off that count again.
    ZelkCollectorOutput output(std::move(addr), std::move(token_line), WorkerHandle(worker_life()));
    std::thread(run_worker, std::move(output)).detach();
    return true;
  } catch (const std::exception& error) {
    ZELK_LOG(Level::Error, kTargetOutput,
             "Unable to start the output worker thread: ", error.what());
  } catch (...) {
    ZELK_LOG(Level::Error, kTargetOutput, "Unable to start the output worker thread");
  }
  return false;
}

}  // namespace zelk::output
