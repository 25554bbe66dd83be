#include "output/output_entry.h"

namespace zelk::output {

std::string_view OutputEntry::payload_line() {
  // Terminated in place, once: a re-sent entry reuses its line.
  if (!terminated_) {
    line_ += "\r\n";
    terminated_ = true;
  }
  return line_;
}

}  // namespace zelk::output
