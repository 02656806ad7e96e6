#include "net/owned_socket.hpp"

#include <unistd.h>

#include <utility>

#include <asio/version.hpp>

// The socket state below is Asio's own, checked on the Asio versions of Debian 12 (1.22) and 13
// (1.30) by tests/unit/owned_socket_test.cpp. Any other version takes the public interface.
#if ASIO_VERSION >= 102200 && ASIO_VERSION < 103100
#define ONDAVEL_ASIO_SOCKET_STATE_KNOWN 1
#else
#define ONDAVEL_ASIO_SOCKET_STATE_KNOWN 0
#endif

namespace ondavel::net {

namespace {

// Reaches Asio's record of the socket's state, which its public interface only changes through a
// system call.
class Owned : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::basic_stream_socket;
  static auto& state(asio::ip::tcp::socket& s) { return (s.*&Owned::impl_).get_implementation().state_; }
};

void markNonBlockingAndSole(asio::ip::tcp::socket& s, asio::error_code& err) {
#if ONDAVEL_ASIO_SOCKET_STATE_KNOWN
  (void)err;
  auto& state = Owned::state(s);
  state = (state & ~asio::detail::socket_ops::possible_dup) | asio::detail::socket_ops::non_blocking;
#else
  if (!s.non_blocking()) s.non_blocking(true, err);
#endif
}

}  // namespace

bool KnowsAsioSocketState() { return ONDAVEL_ASIO_SOCKET_STATE_KNOWN; }

unsigned AsioSocketState(asio::ip::tcp::socket& socket) { return Owned::state(socket); }

asio::ip::tcp::socket AdoptNonBlocking(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                       asio::error_code& err) {
  asio::ip::tcp::socket socket(ex);
  socket.assign(protocol, fd, err);
  if (err) {
    ::close(fd);
    return socket;
  }
  markNonBlockingAndSole(socket, err);
  return socket;
}

void OwnAccepted(asio::ip::tcp::socket& socket, asio::error_code& err) {
  socket.non_blocking(true, err);
  if (!err) markNonBlockingAndSole(socket, err);
}

}  // namespace ondavel::net
