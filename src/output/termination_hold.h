// Holds back SIGTERM while a flush runs, so that the flush and its loss line
// finish before the signal ends the process.
//
// Only a default action is replaced (a handler someone installed stays, and
// Python's own only notes the signal for later): a pre-forking server's
// master sends SIGTERM to a worker already on its way out, after the
// interpreter has put back the default action. Holds nest across threads:
// the first replaces the action, the last puts it back and, if SIGTERM came
// meanwhile, raises it again.
#pragma once

namespace zelk::output {

class TerminationHold {
 public:
  TerminationHold() noexcept;
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

}  // namespace zelk::output
