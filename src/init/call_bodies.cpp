#include "init/call_bodies.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "core/document/document_size.h"
#include "core/store/transaction_cache.h"
#include "init/gil_guarded.h"
#include "init/json_result.h"
#include "init/process_hooks.h"
#include "output/process/activate.h"
#include "output/process/activations.h"
#include "output/process/exit_flush.h"
#include "output/process/termination_watch.h"
#include "output/queue/output_queue.h"
#include "url/url.h"

namespace zelk::init {

bool drop_transaction(std::uint64_t id) {
  std::unique_ptr<core::Transaction> ended = gil_held_store().drop_transaction(id);
  if (!ended) return false;
  // The request's thread only detaches and queues; the output worker writes
  // the document, outside the interpreter lock.
  const std::size_t estimated_bytes = core::estimate_document_bytes(*ended);
  // Out of memory, the queue counts the transaction as lost before the
  // MemoryError: detached, it can be neither queued nor given back.
  output::output_queue().append(output::OutputEntry(std::move(ended), estimated_bytes));
  // A forked child's inherited workers and SIGTERM watch start with its first document.
  output::activations().start_inherited();
  output::start_inherited_watch();
  return true;
}

bool activate(std::string_view token, std::string_view addr) {
  install_exit_hooks();
  const bool started = output::activate(std::string(token), std::string(addr));
  if (started) {
    install_interpreter_exit_hook();
    install_termination_watch();
  }
  return started;
}

PyObject* flush(std::optional<double> timeout) {
  std::chrono::nanoseconds wait = output::kExitFlushTime;
  if (timeout) {
    // NaN and what is not above 0 wait for nothing; the output caps the rest.
    const double seconds = *timeout > 0.0 ? std::fmin(*timeout, 1e9) : 0.0;
    wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
  }
  std::size_t left = 0;
  {
    ReleasedGil released;
    left = output::flush(wait);
  }
  return PyLong_FromSize_t(left);
}

PyObject* dump_transaction(std::uint64_t id) {
  // Written straight into the str that is returned.
  JsonStr str;
  core::JsonBuffer out(str);
  (void)gil_held_store().dump_transaction(id, out);
  return str.take(out);
}

bool push_current_external(std::uint64_t id, std::uint64_t node_id, double start_time,
                           std::string_view url, std::string_view library,
                           std::string_view method) {
  // Reused so that decomposing does not allocate once warm; one for the
  // process, guarded by the GIL (gil_guarded.h: a thread_local would cost
  // about a tenth of this call). Never destroyed: other Python threads may
  // still push URLs while exit() runs the destructors.
  static GilGuarded<url::UrlParts>& reused_parts = *new GilGuarded<url::UrlParts>;
  url::UrlParts& parts = reused_parts.get();
  if (!url::decompose(url, parts)) return false;
  core::ExternalCall call{
      .port = parts.port, .library = library, .method = method, .path = parts.path};
  if (parts.has_host) call.host = parts.host;
  return gil_held_store().push_current_external(id, node_id, start_time, call);
}

}  // namespace zelk::init
