/*
 * Turns a host and a port into a single address to use. Both ResolveAddr overloads refuse an empty
 * host, then hand over to resolve, which answers directly from a literal address and numeric port.
 * Anything else goes through lookup to the system's resolver, for TCP or UDP.
 */
#include "net/resolve.hpp"

#include <algorithm>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "net/address.hpp"
#include "net/host_port.hpp"

namespace ondavel::net {

namespace {

template <class Protocol>
asio::awaitable<runtime::Result<ResolvedAddr>> lookup(asio::any_io_executor ex, std::string host, std::string port) {
  // host and port are by-value parameters, so they live in this coroutine's frame; Resolve holds
  // only references to them while it is suspended.
  auto endpoints = co_await Resolve<Protocol>(std::move(ex), host, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto chosen = std::ranges::find_if(*endpoints, [](const auto& ep) { return ep.address().is_v4(); });
  // Taking the first entry is sound because Resolve reports an empty list as an error.
  if (chosen == endpoints->end()) chosen = endpoints->begin();
  co_return ResolvedAddr{chosen->address(), chosen->port()};
}

runtime::Error missingHost(std::string_view addr) {
  return runtime::Error{"address " + std::string(addr) + ": missing host in address"};
}

asio::awaitable<runtime::Result<ResolvedAddr>> resolve(asio::any_io_executor ex, Proto proto, std::string host,
                                                       std::string port) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  auto number = ParsePort(port);
  // Both halves must parse: a literal address with a port that ParsePort rejects still goes to the
  // resolver.
  if (!ec && number) co_return ResolvedAddr{literal, *number};
  if (proto == Proto::Udp) co_return co_await lookup<asio::ip::udp>(std::move(ex), host, port);
  co_return co_await lookup<asio::ip::tcp>(std::move(ex), host, port);
}

}  // namespace

asio::awaitable<runtime::Result<ResolvedAddr>> ResolveAddr(asio::any_io_executor ex, std::string network,
                                                           std::string addr) {
  auto parts = SplitHostPort(addr);
  if (!parts) co_return std::unexpected(parts.error());
  auto& [host, port] = *parts;
  if (host.empty()) co_return std::unexpected(missingHost(addr));
  // Any text other than exactly "udp" selects TCP.
  const Proto proto = network == "udp" ? Proto::Udp : Proto::Tcp;
  co_return co_await resolve(std::move(ex), proto, std::move(host), std::move(port));
}

asio::awaitable<runtime::Result<ResolvedAddr>> ResolveAddr(asio::any_io_executor ex, Proto proto, std::string host,
                                                           std::uint16_t port) {
  if (host.empty()) co_return std::unexpected(missingHost(JoinHostPort(host, std::to_string(port))));
  co_return co_await resolve(std::move(ex), proto, std::move(host), std::to_string(port));
}

}  // namespace ondavel::net
