// Dials 127.0.0.1:hostPort, where QEMU listens for a host-forward rule. QEMU listens with a backlog
// of 1, so a burst of dials to one port overflows its accept queue and the kernel drops the SYNs
// that do not fit (a second's retry each, more with every loss). The service is the only client of
// that port, so it paces its own dials: while dials to one port queue up, each waits until the
// listener's accept queue has room (read through sock_diag) before it sends its SYN, and holds the
// port's turn only until that SYN is out. A lone dial costs nothing extra.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/async_mutex.hpp"

namespace ondavel::forward {

class LoopbackDialer {
 public:
  explicit LoopbackDialer(asio::any_io_executor ex);
  ~LoopbackDialer();
  LoopbackDialer(const LoopbackDialer&) = delete;
  LoopbackDialer& operator=(const LoopbackDialer&) = delete;

  // A non-blocking socket connected to host:hostPort (127.0.0.1 unless the rule listens on one other
  // local address), or the system's error of the last try. A connect the kernel resets is tried again
  // a few times: no byte has moved yet. `first`, when given, is sent as soon as the connection
  // stands (that send tells the dial succeeded, with no call to ask); `*sent` says how many of its
  // bytes went, perhaps none.
  asio::awaitable<std::expected<asio::ip::tcp::socket, asio::error_code>> Dial(
      std::uint16_t hostPort, asio::ip::address_v4 host = asio::ip::address_v4::loopback(),
      std::string_view first = {}, std::size_t* sent = nullptr);

  // The listener's accept queue on host:port: {waiting, backlog}; nullopt when unknown.
  struct AcceptQueue {
    std::uint32_t waiting = 0;
    std::uint32_t backlog = 0;
  };
  std::optional<AcceptQueue> QueueOf(std::uint16_t port,
                                     asio::ip::address_v4 host = asio::ip::address_v4::loopback());

  // Ports the dialer keeps a record of; one idle long enough to be paced like a new one is forgotten.
  std::size_t Records() const { return ports_.size(); }

 private:
  // Dials to one port, in turn.
  struct Port {
    runtime::AsyncMutex turn;
    std::chrono::steady_clock::time_point lastDial;
    std::chrono::steady_clock::time_point roomyUntil;  // unpaced until then: not a backlog of 1
  };

  asio::awaitable<void> takeTurn(std::uint16_t port);
  void passTurn(std::uint16_t port);
  void forgetIdle();
  asio::awaitable<void> waitForRoom(std::uint16_t port, asio::ip::address_v4 host);

  asio::any_io_executor ex_;
  int diag_;  // NETLINK_SOCK_DIAG; -1 when it could not be opened: no pacing then
  std::unordered_map<std::uint16_t, Port> ports_;
  std::size_t sweepAt_;  // records then looked over for idle ones
  std::chrono::steady_clock::time_point sweepAfter_;  // or once this has passed
};

}  // namespace ondavel::forward
