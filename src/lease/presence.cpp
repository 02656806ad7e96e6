/*
 * Peeks at a socket without blocking or consuming data, telling pending or absent input from an
 * ended or failed one.
 */
#include "lease/lease.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace ondavel::lease {

Presence PresenceOf(int fd) {
  char next;
  const ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Presence::There;
  if (n == 0) return Presence::InputEnded;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Presence::There : Presence::Gone;
}

}  // namespace ondavel::lease
