/*
 * Ends the token with CR LF and passes it with the address to the process's Activations; failed
 * allocation here returns false.
 */
#include "output/process/activate.h"

#include "output/process/activations.h"

namespace zelk::output {

bool activate(std::string token, std::string addr) noexcept {
  std::string token_line;
  try {
    token_line = std::move(token);
    token_line += "\r\n";
  } catch (...) {
    return false;  // out of memory
  }
  return activations().activate(std::move(token_line), std::move(addr));
}

}  // namespace zelk::output
