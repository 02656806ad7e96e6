// -L: a local listener whose every connection goes through the service to one guest port.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "connect/dial.hpp"

namespace ondavel::connect {

// The next connection; failures to accept (such as running out of descriptors) are reported and retried.
asio::awaitable<asio::ip::tcp::socket> AcceptNext(asio::ip::tcp::acceptor& acceptor);

// Serves the listening acceptor until the process is stopped.
asio::awaitable<int> ServeTcpForward(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const ServiceAddress> service,
                                     std::uint16_t guestPort);

}  // namespace ondavel::connect
