#include "net/owned_socket.hpp"

#include <unistd.h>

#include <utility>

namespace ondavel::net {

namespace {

// Reaches Asio's record of the socket's state, which its public interface only changes through a
// system call.
class Owned : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::basic_stream_socket;
  static void markNonBlockingAndSole(asio::ip::tcp::socket& s) {
    auto& state = (s.*&Owned::impl_).get_implementation().state_;
    state = (state & ~asio::detail::socket_ops::possible_dup) | asio::detail::socket_ops::non_blocking;
  }
};

}  // namespace

asio::ip::tcp::socket AdoptNonBlocking(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                       asio::error_code& err) {
  asio::ip::tcp::socket socket(ex);
  socket.assign(protocol, fd, err);
  if (err) {
    ::close(fd);
    return socket;
  }
  Owned::markNonBlockingAndSole(socket);
  return socket;
}

void OwnAccepted(asio::ip::tcp::socket& socket, asio::error_code& err) {
  socket.non_blocking(true, err);
  if (!err) Owned::markNonBlockingAndSole(socket);
}

}  // namespace ondavel::net
