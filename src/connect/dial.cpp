/*
 * Resolves the service's host to a list of endpoints and opens a TCP connection that starts with
 * the guest port header. DialGuest walks the endpoints from ResolveService in order, one at a
 * time, and keeps the latest failure for the case that none connects.
 */
#include "connect/dial.hpp"

#include <array>
#include <tuple>

#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "net/address.hpp"
#include "net/tcp_settings.hpp"
#include "protocol.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"

namespace ondavel::connect {

namespace {

using runtime::Error;
using tcp = asio::ip::tcp;

}  // namespace

std::string ServiceAddress::Describe(const tcp::endpoint& ep) const {
  std::string addr = net::EndpointText(ep);
  // The two texts are equal when the host was given as the same numeric address, and then
  // repeating it in parentheses would add nothing.
  if (addr == net::JoinHostPort(host, std::to_string(port))) return addr;
  return host + " (" + addr + ")";
}

asio::awaitable<runtime::Result<ServiceAddress>> ResolveService(std::string host, std::uint16_t port) {
  auto endpoints = co_await ResolveAll<tcp>(host, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  co_return ServiceAddress{std::move(host), port, std::move(*endpoints)};
}

asio::awaitable<runtime::Result<tcp::socket>> DialGuest(const ServiceAddress& service, std::uint16_t guestPort) {
  auto ex = co_await asio::this_coro::executor;
  Error last{"cannot connect to " + service.host + ": no address"};
  for (const auto& ep : service.endpoints) {
    tcp::socket socket(ex);
    asio::error_code ec;
    {
      // The callback closes the socket by reference, so the deadline is declared after it. The
      // inner block ends before the header is written, which keeps the limit to connecting.
      runtime::Deadline deadline(ex, kConnectLimit, [&socket] {
        asio::error_code ignored;
        socket.close(ignored);
      });
      std::tie(ec) = co_await socket.async_connect(ep, runtime::AsTuple);
      // This is tested before ec, since closing the socket makes the connect fail with an error
      // that would hide the timeout.
      if (deadline.Expired()) {
        last = Error{"cannot connect to " + service.Describe(ep) + ": no answer within " +
                     std::to_string(kConnectLimit.count()) + " s"};
        continue;
      }
    }
    if (ec) {
      last = Error{"cannot connect to " + service.Describe(ep) + ": " + ec.message(), ec};
      continue;
    }
    net::ApplyTcpSettings(socket);  // best effort: the relay works without it
    const protocol::Header header = protocol::EncodeHeader(guestPort);
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(header), runtime::AsTuple);
    // Once connected, a failed write ends the attempt; the remaining addresses are not tried.
    if (wec) {
      co_return std::unexpected(Error{"connection to " + service.Describe(ep) + " failed: " + wec.message(), wec});
    }
    co_return std::move(socket);
  }
  co_return std::unexpected(last);
}

}  // namespace ondavel::connect
