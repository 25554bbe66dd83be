// Signal handling local to an output worker thread.
#pragma once

namespace zelk::output {

// A collector that goes away makes writes fail with EPIPE; blocking SIGPIPE on
// this thread keeps that from ending a host process that has not ignored it.
void block_sigpipe_on_this_thread() noexcept;

}  // namespace zelk::output
