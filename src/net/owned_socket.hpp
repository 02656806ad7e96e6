// Asio sockets the service made itself and told Asio about, so Asio spares system calls it would
// otherwise make per connection: a descriptor created with SOCK_NONBLOCK needs no switch before
// its first operation, and a descriptor that no other one shares leaves epoll by itself on close
// (Asio removes a socket it did not open itself explicitly, in case a duplicate keeps it open).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

namespace ondavel::net {

// Wraps `fd`, a TCP socket of `protocol` created non-blocking and never duplicated, and registers
// it with the loop. On failure the descriptor is closed and `err` set.
asio::ip::tcp::socket AdoptNonBlocking(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                       asio::error_code& err);

// Switches an accepted socket non-blocking and marks it as the only descriptor of its file.
void OwnAccepted(asio::ip::tcp::socket& socket, asio::error_code& err);

// Whether this Asio's socket state is the one the functions above set directly (else they take
// Asio's public interface), and that state itself: for the check that it still means the same.
bool KnowsAsioSocketState();
unsigned AsioSocketState(asio::ip::tcp::socket& socket);

}  // namespace ondavel::net
