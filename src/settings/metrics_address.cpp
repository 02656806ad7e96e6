/*
 * Reads one literal address with its mandatory port into a TCP endpoint, answering each kind of
 * failure with the same message.
 */
#include "settings/metrics_address.hpp"

#include <string>

#include "net/host_port.hpp"

namespace ondavel::settings {

runtime::Result<asio::ip::tcp::endpoint> ParseMetricsAddress(std::string_view text) {
  const runtime::Error bad{"\"" + std::string(text) + "\" is not ADDRESS:PORT (an IPv6 address in brackets)"};
  auto split = net::SplitHostPort(text);
  if (!split) return std::unexpected(bad);
  auto port = net::ParsePort(split->second);
  asio::error_code ec;
  auto addr = asio::ip::make_address(split->first, ec);
  // port is tested before it is dereferenced, and a scoped IPv6 literal such as "fe80::1%eth0" is
  // refused by its '%'.
  if (ec || !port || *port == 0 || split->first.find('%') != std::string::npos) return std::unexpected(bad);
  // SplitHostPort takes "[1.2.3.4]:9" too; brackets belong to IPv6 only.
  if (addr.is_v4() && text.starts_with('[')) return std::unexpected(bad);
  return asio::ip::tcp::endpoint(addr, *port);
}

}  // namespace ondavel::settings
