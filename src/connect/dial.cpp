#include "connect/dial.hpp"

#include <array>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/address.hpp"
#include "net/tcp_settings.hpp"

namespace ondavel::connect {

namespace {

using namespace asio::experimental::awaitable_operators;
using runtime::Error;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::string ServiceAddress::Describe(const tcp::endpoint& ep) const {
  std::string addr = net::EndpointText(ep);
  if (addr == net::JoinHostPort(host, std::to_string(port))) return addr;
  return host + " (" + addr + ")";
}

asio::awaitable<runtime::Result<ServiceAddress>> ResolveService(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kUseTuple);
  if (ec) co_return std::unexpected(Error{"cannot resolve " + host + ": " + ec.message()});
  ServiceAddress service{std::move(host), port, {}};
  for (const auto& entry : results) service.endpoints.push_back(entry.endpoint());
  if (service.endpoints.empty()) co_return std::unexpected(Error{"cannot resolve " + service.host + ": no address"});
  co_return service;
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
