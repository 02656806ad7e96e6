// -u -L: datagrams to a local port go through the service to one guest UDP port. The service
// names the guest port by the datagram's source port, so they leave from GUEST_PORT.
#pragma once

#include <asio/awaitable.hpp>

#include "connect/options.hpp"

namespace ondavel::connect {

// Runs until the process is stopped; returns the exit status when it cannot start or fails.
asio::awaitable<int> RunUdpForward(const Options& options);

}  // namespace ondavel::connect
