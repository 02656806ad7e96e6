#include "connect/report.hpp"

#include <unistd.h>

#include <string>

#include "runtime/write_all.hpp"

namespace ondavel::connect {

void Complain(std::string_view text) {
  // One write per line, so lines from concurrent connections never interleave.
  std::string line = "ondavel-connect: ";
  line.append(text).append("\n");
  runtime::WriteAll(STDERR_FILENO, line.data(), line.size());
}

void ComplainOfTask(std::string_view kind, std::string_view what) {
  Complain("internal failure: " + std::string(what) + " (" + std::string(kind) + ")");
}

}  // namespace ondavel::connect
