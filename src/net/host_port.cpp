/*
 * Cuts an address at its last colon and turns a port text into a number. The split leaves the port
 * unchecked: "host:" gives an empty port, which ParsePort refuses.
 */
#include "net/host_port.hpp"

#include <algorithm>
#include <charconv>

namespace ondavel::net {

using runtime::Error;

runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const std::string quoted = "address " + std::string(addr) + ": ";
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Error{quoted + "missing port in address"});
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::unexpected(Error{quoted + "missing ']' in address"});
    // Both brackets are present here, so size() - 2 cannot wrap: "[::1]:22" gives "::1", while a
    // bare "::1" leaves ":" as host and fails below.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(Error{quoted + "too many colons in address"});
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "99999999999" fails by ec, being too large for unsigned, and "65536" by the comparison.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace ondavel::net
