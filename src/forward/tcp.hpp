// The TCP face of the service: a client names the guest port in the first two bytes of its stream
// (least significant byte first) and is then relayed to that port on the loopback address, where
// QEMU listens once the port's host-forward rule exists.
#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "forward/client_counts.hpp"
#include "forward/forward.hpp"
#include "forward/header_watch.hpp"
#include "log/level.hpp"
#include "runtime/error.hpp"

namespace ondavel::forward {

// Live relays each hold one of QEMU's descriptors (its soft limit is usually 1,024, and its rules
// and the guest's own connections need theirs): one address, and all together, get only so many.
inline constexpr ClientCaps kDefaultRelayCaps{.perAddress = 128, .total = 512};

class TcpForwarder final : public ForwarderBase {
 public:
  // What the connection tasks need; shared so that a connection may outlive its forwarder.
  struct Context;

  TcpForwarder(asio::any_io_executor ex, asio::ip::tcp::acceptor listener, std::shared_ptr<const Context> context,
               int port);

 protected:
  asio::awaitable<void> serve() override;
  void closeListener() override;

 private:
  asio::ip::tcp::acceptor listener;
  asio::steady_timer acceptPause;
  std::shared_ptr<const Context> context;
};

// What the forwarders of one service's listen addresses share: the clients waiting for their header
// and the live relays are counted across all of them, and one dialer paces the dials to each port.
struct TcpBounds;
std::shared_ptr<TcpBounds> NewTcpBounds(asio::any_io_executor ex, HeaderLimits headerLimits = {},
                                        ClientCaps relayCaps = kDefaultRelayCaps);

// Listens on `addr`, or when none on the wildcard address, dual-stack where the system offers it,
// else IPv4 only. `qemuFunc` must be set. Fails with the system's error of the bind. A client whose
// header is in while its address or everyone is at `relayCaps` is closed at once. The first form
// has bounds of its own; the second shares `bounds` with every forwarder given them.
runtime::Result<std::unique_ptr<Forwarder>> NewTCPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level,
                                                            HeaderLimits headerLimits = {},
                                                            ClientCaps relayCaps = kDefaultRelayCaps,
                                                            std::optional<asio::ip::address> addr = std::nullopt);
runtime::Result<std::unique_ptr<Forwarder>> NewTCPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level,
                                                            std::shared_ptr<TcpBounds> bounds,
                                                            std::optional<asio::ip::address> addr);

}  // namespace ondavel::forward
