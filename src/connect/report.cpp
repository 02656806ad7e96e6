#include "connect/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ondavel::connect {

void Complain(std::string_view text) {
  // One write per line, so lines from concurrent connections never interleave.
  std::string line = "ondavel-connect: ";
  line.append(text).append("\n");
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ondavel::connect
