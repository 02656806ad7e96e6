#include "settings/listen_addresses.hpp"

#include <algorithm>
#include <string>

#include "settings/list_items.hpp"

namespace ondavel::settings {

namespace {

runtime::Result<asio::ip::address> parseItem(std::string_view item) {
  const bool bracketed = item.size() >= 2 && item.front() == '[' && item.back() == ']';
  const std::string literal(bracketed ? item.substr(1, item.size() - 2) : item);
  asio::error_code ec;
  auto addr = asio::ip::make_address(literal, ec);
  if (ec || literal.find('%') != std::string::npos) {
    return std::unexpected(runtime::Error{"\"" + std::string(item) + "\" is not an IPv4 address or a bracketed IPv6 address"});
  }
  if (addr.is_v6() != bracketed) {
    return std::unexpected(runtime::Error{"\"" + std::string(item) + "\": an IPv6 address goes in brackets, an IPv4 one without"});
  }
  return addr;
}

}  // namespace

runtime::Result<std::vector<asio::ip::address>> ParseListenAddresses(std::string_view text) {
  auto items = SplitList(text);
  if (!items) return std::unexpected(items.error());
  std::vector<asio::ip::address> out;
  for (std::string_view item : *items) {
    auto addr = parseItem(item);
    if (!addr) return std::unexpected(addr.error());
    if (std::ranges::find(out, *addr) != out.end()) {
      return std::unexpected(runtime::Error{"\"" + std::string(item) + "\" is named twice"});
    }
    out.push_back(*addr);
  }
  return out;
}

}  // namespace ondavel::settings
