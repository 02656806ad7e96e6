// -u -L: datagrams to a local port go through the service to one guest UDP port. The service
// names the guest port by the datagram's source port, so they leave from GUEST_PORT.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "connect/options.hpp"
#include "runtime/error.hpp"

namespace ondavel::connect {

struct UdpForwardSockets {
  asio::ip::udp::socket local;     // bound to BIND:LOCAL_PORT
  asio::ip::udp::socket upstream;  // bound to the guest port, connected to the service
  std::string serviceText;
};

// Binds both sockets of options' forward.
asio::awaitable<runtime::Result<UdpForwardSockets>> OpenUdpForward(const Options& options);

// Runs until the process is stopped; returns the exit status when it fails.
asio::awaitable<int> RunUdpForward(UdpForwardSockets sockets);

}  // namespace ondavel::connect
