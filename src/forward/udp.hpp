// The UDP service: a datagram to the service port goes to 127.0.0.1 at the datagram's source port,
// through one flow (a connected socket) per target, and the target's replies go back to the client
// that created the flow, from the service port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "forward/client_counts.hpp"
#include "forward/forward.hpp"
#include "forward/rule_socket_guard.hpp"
#include "log/level.hpp"
#include "runtime/error.hpp"

namespace ondavel::forward {

// A flow without client datagrams for longer than this is closed; also the sweeper's period.
inline constexpr std::chrono::steady_clock::duration DefaultTimeout = std::chrono::seconds(300);

// Datagrams of live flows held at once, received and not yet sent, and replies (about 64 MiB of
// buffers, for the service whatever it listens on); beyond it a datagram is dropped, as a full
// socket buffer would drop it.
inline constexpr std::size_t MaxDatagramsInFlight = 1024;
// Of those, kept for replies: client datagrams never take the last ones.
inline constexpr std::size_t ReplyBuffersKept = 256;

// New ports waiting for their rule, per client address and in total; each holds only copies of
// its own datagrams, up to NewPortQueueBytes with each datagram's length counted, and at most
// NewPortQueueDatagrams of them (the first datagram always). Beyond either, a new port's datagram
// is dropped.
inline constexpr ClientCaps kDefaultNewPortCaps{.perAddress = 16, .total = 128};
inline constexpr std::size_t NewPortQueueBytes = 128 * 1024;
inline constexpr std::size_t NewPortQueueDatagrams = 1024;
// Live flows, per address that opened them and in total.
inline constexpr ClientCaps kDefaultFlowCaps{.perAddress = 64, .total = 256};

class UdpFrowarder final : public ForwarderBase {
 public:
  // Shared with the forwarder's tasks, which keep it alive for as long as they run.
  struct State;

  UdpFrowarder(asio::any_io_executor ex, int port, std::shared_ptr<State> state);
  ~UdpFrowarder() override;

 private:
  asio::awaitable<void> serve() override;
  void closeListener() override;

  std::shared_ptr<State> state_;
};

struct UdpLimits {
  std::chrono::steady_clock::duration timeout = DefaultTimeout;
  ClientCaps flows = kDefaultFlowCaps;
  ClientCaps newPorts = kDefaultNewPortCaps;
};

// What the forwarders of one service's listen addresses share: its bounds on flows and new ports
// count the clients of every address served, a flow of any of them may give way to another's, and
// the datagram buffers are one pool.
struct UdpBounds;
std::shared_ptr<UdpBounds> NewUdpBounds(UdpLimits limits = {});

// Binds `addr`:port, or 0.0.0.0:port (IPv4 only) when none; the error is the system's when the port
// cannot be had. Each flow holds the lease `qemuFunc` gave for its port until the flow closes.
// Datagrams from, and replies to, a socket where `ruleListensAt` says QEMU listens for a rule are dropped.
// The first form has bounds of its own; the second shares `bounds` with every forwarder given them.
runtime::Result<std::unique_ptr<Forwarder>> NewUDPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level, UdpLimits limits = {},
                                                            std::optional<asio::ip::address> addr = std::nullopt,
                                                            RuleListensAt ruleListensAt = {});
runtime::Result<std::unique_ptr<Forwarder>> NewUDPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level,
                                                            std::shared_ptr<UdpBounds> bounds,
                                                            std::optional<asio::ip::address> addr,
                                                            RuleListensAt ruleListensAt);

}  // namespace ondavel::forward
