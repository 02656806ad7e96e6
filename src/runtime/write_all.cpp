/*
 * Repeats write until the whole buffer is out or a call fails for a reason other than an
 * interruption.
 */
#include "runtime/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "runtime/error.hpp"

namespace ondavel::runtime {

std::error_code WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrnoCode();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // never expected; must not spin
    // After a short write of 3 bytes out of 10, the next call starts at offset 3 with 7 left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ondavel::runtime
