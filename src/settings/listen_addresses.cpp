/*
 * Turns the operator's comma-separated list into address and port pairs. The text is cut into
 * items, each item is separated from its port and its literal checked, and the first failure ends
 * the parse, so a caller gets the whole list or none of it. The ports of the result can then be
 * collected without repeats.
 */
#include "settings/listen_addresses.hpp"

#include <algorithm>
#include <string>

#include "net/address.hpp"
#include "net/host_port.hpp"
#include "protocol.hpp"
#include "settings/list_items.hpp"

namespace ondavel::settings {

namespace {

runtime::Error badItem(std::string_view item, std::string_view why) {
  return runtime::Error{"\"" + std::string(item) + "\"" + std::string(why)};
}

runtime::Result<asio::ip::address> parseAddress(std::string_view item, std::string_view literal, bool bracketed) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(literal), ec);
  // make_address can accept a scoped IPv6 literal such as "fe80::1%eth0", so the scope is refused
  // by its '%' here.
  if (ec || literal.find('%') != std::string_view::npos) {
    return std::unexpected(badItem(item, " is not an IPv4 address or a bracketed IPv6 address"));
  }
  if (addr.is_v6() != bracketed) {
    return std::unexpected(badItem(item, ": an IPv6 address goes in brackets, an IPv4 one without"));
  }
  return addr;
}

runtime::Result<ListenAddress> parseItem(std::string_view item) {
  // Without a port: "a.b.c.d" (no colon at all) or "[v6]" (ends in its bracket).
  if (item.find(':') == std::string_view::npos || item.ends_with(']')) {
    // The size test comes first because front() needs a non-empty view. For "[::1]", size 5,
    // substr(1, 3) leaves "::1".
    const bool bracketed = item.size() >= 2 && item.front() == '[' && item.back() == ']';
    auto addr = parseAddress(item, bracketed ? item.substr(1, item.size() - 2) : item, bracketed);
    if (!addr) return std::unexpected(addr.error());
    return ListenAddress{*addr, protocol::kServicePort};
  }
  auto split = net::SplitHostPort(item);
  if (!split) return std::unexpected(badItem(item, " is not ADDRESS or ADDRESS:PORT (an IPv6 address in brackets)"));
  auto addr = parseAddress(item, split->first, item.starts_with('['));
  if (!addr) return std::unexpected(addr.error());
  auto port = net::ParsePort(split->second);
  if (!port || *port == 0) return std::unexpected(badItem(item, ": the port is not a number from 1 to 65535"));
  return ListenAddress{*addr, *port};
}

}  // namespace

std::string ListenAddress::Text() const {
  return port == protocol::kServicePort ? address.to_string() : net::AddrText(address, port);
}

runtime::Result<std::vector<ListenAddress>> ParseListenAddresses(std::string_view text) {
  auto items = SplitList(text);
  if (!items) return std::unexpected(items.error());
  std::vector<ListenAddress> out;
  for (std::string_view item : *items) {
    auto entry = parseItem(item);
    if (!entry) return std::unexpected(entry.error());
    // "192.0.2.1" and "192.0.2.1:49199" are the same socket; one address at two ports is two.
    if (std::ranges::find(out, *entry) != out.end()) return std::unexpected(badItem(item, " is named twice"));
    out.push_back(*entry);
  }
  return out;
}

std::vector<std::uint16_t> ServicePorts(const std::vector<ListenAddress>& listen) {
  if (listen.empty()) return {protocol::kServicePort};
  std::vector<std::uint16_t> ports;
  for (const auto& entry : listen) {
    // Two addresses at port 49210 give that port once, at the place of the first.
    if (std::ranges::find(ports, entry.port) == ports.end()) ports.push_back(entry.port);
  }
  return ports;
}

}  // namespace ondavel::settings
