#include "connect/dial.hpp"

#include <array>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "connect/resolve.hpp"
#include "connect/use_tuple.hpp"
#include "net/address.hpp"
#include "net/tcp_settings.hpp"

namespace ondavel::connect {

namespace {

using namespace asio::experimental::awaitable_operators;
using runtime::Error;
using tcp = asio::ip::tcp;

}  // namespace

std::string ServiceAddress::Describe(const tcp::endpoint& ep) const {
  std::string addr = net::EndpointText(ep);
  if (addr == net::JoinHostPort(host, std::to_string(port))) return addr;
  return host + " (" + addr + ")";
}

asio::awaitable<runtime::Result<ServiceAddress>> ResolveService(std::string host, std::uint16_t port) {
  auto endpoints = co_await Resolve<tcp>(host, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  co_return ServiceAddress{std::move(host), port, std::move(*endpoints)};
}

asio::awaitable<runtime::Result<tcp::socket>> DialGuest(const ServiceAddress& service, std::uint16_t guestPort) {
  auto ex = co_await asio::this_coro::executor;
  Error last{"cannot connect to " + service.host + ": no address"};
  for (const auto& ep : service.endpoints) {
    tcp::socket socket(ex);
    asio::steady_timer limit(ex, kConnectLimit);
    auto done = co_await (socket.async_connect(ep, kUseTuple) || limit.async_wait(kUseTuple));
    if (done.index() == 1) {
      last = Error{"cannot connect to " + service.Describe(ep) + ": no answer within " +
                   std::to_string(kConnectLimit.count()) + " s"};
      continue;
    }
    if (auto [ec] = std::get<0>(done); ec) {
      last = Error{"cannot connect to " + service.Describe(ep) + ": " + ec.message()};
      continue;
    }
    net::ApplyTcpSettings(socket);  // best effort: the relay works without it
    const std::array<unsigned char, 2> header{static_cast<unsigned char>(guestPort & 0xff),
                                              static_cast<unsigned char>(guestPort >> 8)};
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(header), kUseTuple);
    if (wec) co_return std::unexpected(Error{"connection to " + service.Describe(ep) + " failed: " + wec.message()});
    co_return std::move(socket);
  }
  co_return std::unexpected(last);
}

}  // namespace ondavel::connect
