#include "connect/udp_forward.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include "connect/dial.hpp"
#include "connect/listen_address.hpp"
#include "connect/report.hpp"
#include "net/address.hpp"
#include "protocol.hpp"
#include "runtime/as_tuple.hpp"

namespace ondavel::connect {

namespace {

using namespace asio::experimental::awaitable_operators;
using runtime::Error;
using udp = asio::ip::udp;
constexpr std::size_t kDatagramMax = 65536;

struct Flow {
  udp::socket& local;     // where local senders write to
  udp::socket& upstream;  // bound to the guest port, connected to the service
  std::string service;    // for messages
  std::optional<udp::endpoint> sender;  // the latest local sender gets the replies
  bool warned = false;
  std::uint64_t oversized = 0;  // datagrams dropped for their size
};

// Read with MSG_TRUNC, a datagram's size is its whole size even when the buffer was smaller.
constexpr asio::socket_base::message_flags kWholeSize = MSG_TRUNC;

// A datagram larger than the service carries would reach the guest cut (or not at all): dropped, and
// said the first time and at every tenfold count after, so a busy sender cannot flood the terminal.
bool Oversized(std::size_t size, const udp::endpoint& from, Flow& flow) {
  if (size <= protocol::kLargestDatagram) return false;
  ++flow.oversized;
  std::uint64_t mark = 1;
  while (mark < flow.oversized) mark *= 10;
  if (mark == flow.oversized) {
    Complain("dropped a datagram of " + std::to_string(size) + " bytes from " + net::EndpointText(from) +
             ": the service carries at most " + std::to_string(protocol::kLargestDatagram) + " (" +
             std::to_string(flow.oversized) + " dropped so far)");
  }
  return true;
}

// The service not (yet) listening shows up as ICMP errors on the connected socket. They are worth
// one line until traffic flows again, not the end of the forward.
bool Unreachable(const asio::error_code& ec, Flow& flow) {
  if (ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
      ec != asio::error::network_unreachable) {
    return false;
  }
  if (!flow.warned) Complain("datagrams to " + flow.service + " are not getting through: " + ec.message());
  flow.warned = true;
  return true;
}

asio::awaitable<void> requests(Flow& flow) {
  std::array<char, kDatagramMax> buffer;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await flow.local.async_receive_from(asio::buffer(buffer), from, kWholeSize, runtime::AsTuple);
    if (ec) {
      Complain("cannot receive local datagrams: " + ec.message());
      co_return;
    }
    if (Oversized(n, from, flow)) continue;
    flow.sender = from;
    auto [sec, sent] = co_await flow.upstream.async_send(asio::buffer(buffer.data(), n), runtime::AsTuple);
    if (sec && !Unreachable(sec, flow)) {
      Complain("cannot send to " + flow.service + ": " + sec.message());
      co_return;
    }
  }
}

asio::awaitable<void> replies(Flow& flow) {
  std::array<char, kDatagramMax> buffer;
  for (;;) {
    auto [ec, n] = co_await flow.upstream.async_receive(asio::buffer(buffer), kWholeSize, runtime::AsTuple);
    if (ec && Unreachable(ec, flow)) continue;
    if (ec) {
      Complain("cannot receive from " + flow.service + ": " + ec.message());
      co_return;
    }
    flow.warned = false;
    std::error_code ignored;
    if (Oversized(n, flow.upstream.remote_endpoint(ignored), flow)) continue;
    if (!flow.sender) continue;  // nobody has asked yet
    // A sender that has gone away loses this reply only.
    co_await flow.local.async_send_to(asio::buffer(buffer.data(), n), *flow.sender, runtime::AsTuple);
  }
}

// A socket on the guest port, connected to the first service address that allows it.
asio::awaitable<runtime::Result<udp::socket>> openUpstream(const Options& options, std::string& serviceText) {
  auto endpoints = co_await ResolveAll<udp>(options.host, options.servicePort);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  // Nothing tells whether a datagram arrived, so the first address is the one used; the service
  // receives UDP on IPv4, so a name's IPv4 addresses come first.
  std::ranges::stable_partition(*endpoints, [](const udp::endpoint& ep) { return ep.address().is_v4(); });
  auto ex = co_await asio::this_coro::executor;
  Error last;
  for (const auto& ep : *endpoints) {
    udp::socket socket(ex);
    asio::error_code sec;
    socket.open(ep.protocol(), sec);
    if (!sec) socket.bind(udp::endpoint(ep.protocol(), options.guestPort), sec);
    if (sec) {
      std::string text = "cannot send from UDP port " + std::to_string(options.guestPort) + " (the guest port): " +
                         sec.message();
      if (sec == asio::error::access_denied) text += " (a privileged port: run as root)";
      last = Error{text, sec};
      continue;
    }
    socket.connect(ep, sec);
    if (sec) {
      last = Error{"cannot send to " + net::EndpointText(ep) + ": " + sec.message(), sec};
      continue;
    }
    serviceText = net::EndpointText(ep);
    co_return std::move(socket);
  }
  co_return std::unexpected(last);
}

}  // namespace

asio::awaitable<runtime::Result<UdpForwardSockets>> OpenUdpForward(const Options& options) {
  std::string serviceText;
  auto upstream = co_await openUpstream(options, serviceText);
  if (!upstream) co_return std::unexpected(upstream.error());
  auto local = co_await BindUdp(options.bindHost, options.localPort);
  if (!local) co_return std::unexpected(local.error());
  co_return UdpForwardSockets{std::move(*local), std::move(*upstream), std::move(serviceText)};
}

asio::awaitable<int> RunUdpForward(UdpForwardSockets sockets) {
  Flow flow{sockets.local, sockets.upstream, sockets.serviceText, std::nullopt, false, 0};
  // Either loop ends only on a failure it has reported.
  co_await (requests(flow) || replies(flow));
  co_return 1;
}

}  // namespace ondavel::connect
