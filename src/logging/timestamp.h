// Local-time stamps for log lines: "%Y-%m-%d %H:%M:%S" and an adaptive fraction.
#pragma once

#include <ctime>
#include <string>

namespace zelk::logging {

// Appends the stamp for `when` in the process's local time zone. The fraction is
// absent for a whole second, else 3, 6 or 9 digits, the fewest that are exact.
void append_timestamp(std::string& out, const timespec& when);

}  // namespace zelk::logging
