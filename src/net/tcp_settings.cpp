/*
 * Applies a table of integer socket options in order and stops at the first one the kernel
 * refuses, leaving those before it set.
 */
#include "net/tcp_settings.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace ondavel::net {

// With the constants in the header, a silent peer is given up after about 15 + 9 * 15 = 150
// seconds.
runtime::MaybeError ApplyTcpSettings(int fd) {
  const int one = 1;
  const struct {
    int level, name, value;
  } options[] = {
      {IPPROTO_TCP, TCP_NODELAY, one},
      {SOL_SOCKET, SO_KEEPALIVE, one},
      {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds},
      {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes},
      // Reads tell how much is still queued (net/queued_read.hpp).
      {IPPROTO_TCP, TCP_INQ, one},
  };
  for (const auto& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      return runtime::LastErrnoError();
    }
  }
  return std::nullopt;
}

}  // namespace ondavel::net
