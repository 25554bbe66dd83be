// Sends the process's log lines to a temporary file that a test can read.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "logging/log.h"

namespace zelk::output::testing {

class LogCapture {
 public:
  // Every level is written while the capture lasts; the threshold that was
  // in force comes back afterwards, so tests sharing the process are unaffected.
  LogCapture() : saved_level_(logging::max_level.load()) {
    logging::max_level.store(static_cast<std::uint8_t>(logging::Level::Trace));
    file_ = tmpfile();
    logging::set_output_fd(fileno(file_));
  }
  ~LogCapture() {
    logging::set_output_fd(STDOUT_FILENO);
    logging::max_level.store(saved_level_);
    fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far.
  std::string text() const {
    std::string all;
    char buffer[4096];
    off_t offset = 0;
    ssize_t got;
    while ((got = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      all.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return all;
  }

  bool has_line(std::string_view level, std::string_view message) const {
    std::string wanted =
        "][zelkagent_core::output][" + std::string(level) + "] " + std::string(message) + "\n";
    return text().find(wanted) != std::string::npos;
  }

 private:
  std::uint8_t saved_level_;
  FILE* file_;
};

}  // namespace zelk::output::testing
