/*
 * Turns "host:port" text into an address and port; malformed text and failed lookups come back as
 * errors. ResolveAddr splits with SplitHostPort, then tries both parts as literals, and goes to
 * lookup only when one of them is not.
 */
#include "qemu/util.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

namespace ondavel::qemu {

namespace {

using runtime::Error;

// The number must fill the whole text: "22x", "+22" and "-1" all give nullopt. The range check
// comes before the cast, which would turn 65536 into 0.
std::optional<std::uint16_t> numericPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

template <class Protocol>
asio::awaitable<runtime::Result<ResolvedAddr>> lookup(asio::any_io_executor ex, std::string host, std::string port) {
  typename Protocol::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(runtime::ErrorFrom(ec));
  // The fallback to begin() below needs at least one entry.
  if (results.empty()) co_return std::unexpected(Error{"no addresses for " + host});
  auto chosen = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.endpoint().address().is_v4(); });
  if (chosen == results.end()) chosen = results.begin();
  co_return ResolvedAddr{chosen->endpoint().address(), chosen->endpoint().port()};
}

}  // namespace

bool Include(std::span<const std::string_view> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const std::string quoted = "address " + std::string(addr) + ": ";
  // Splitting at the last colon turns "[a:b]:80" into "[a:b]" and "80", after which the brackets
  // are cut off. A bare "a:b:80" is refused because its host still holds a colon. The port text is
  // not checked, so "host:" gives an empty port.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Error{quoted + "missing port in address"});
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::unexpected(Error{quoted + "missing ']' in address"});
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(Error{quoted + "too many colons in address"});
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

asio::awaitable<runtime::Result<ResolvedAddr>> ResolveAddr(asio::any_io_executor ex, std::string network,
                                                           std::string addr) {
  auto parts = SplitHostPort(addr);
  if (!parts) co_return std::unexpected(parts.error());
  auto& [host, port] = *parts;
  // SplitHostPort lets an empty host through, as in ":80" or "[]:80", so it is refused here.
  if (host.empty()) co_return std::unexpected(Error{"address " + addr + ": missing host in address"});
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  auto number = numericPort(port);
  // Both parts must be literal: an address with a service name such as "http" for its port still
  // goes to the resolver.
  if (!ec && number) co_return ResolvedAddr{literal, *number};
  // Any network text other than "udp" is looked up as TCP.
  if (network == "udp") co_return co_await lookup<asio::ip::udp>(ex, host, port);
  co_return co_await lookup<asio::ip::tcp>(ex, host, port);
}

}  // namespace ondavel::qemu
