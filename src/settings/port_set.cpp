/*
 * Reads a list of ports and port ranges into a bitset with one bit per port, so overlapping or
 * repeated items merge.
 */
#include "settings/port_set.hpp"

#include <string>

#include "net/host_port.hpp"
#include "settings/list_items.hpp"

namespace ondavel::settings {

namespace {

runtime::Result<int> port(std::string_view text, std::string_view item) {
  auto p = net::ParsePort(text);
  if (!p || *p == 0) return std::unexpected(runtime::Error{"\"" + std::string(item) + "\" is not a port from 1 to 65535 or a range of them"});
  return *p;
}

}  // namespace

runtime::Result<PortSet> PortSet::Parse(std::string_view text) {
  auto items = SplitList(text);
  if (!items) return std::unexpected(items.error());
  PortSet set;
  for (std::string_view item : *items) {
    const auto dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item, and last repeats first: "443" becomes the
    // range 443 to 443.
    auto first = port(item.substr(0, dash), item);
    if (!first) return std::unexpected(first.error());
    auto last = dash == std::string_view::npos ? first : port(item.substr(dash + 1), item);
    if (!last) return std::unexpected(last.error());
    if (*last < *first) return std::unexpected(runtime::Error{"\"" + std::string(item) + "\" is a range that ends before it starts"});
    // p is an int so that it can pass 65535 and end the loop; a 16-bit counter would wrap to 0.
    for (int p = *first; p <= *last; ++p) set.ports_->set(static_cast<std::size_t>(p));
  }
  return set;
}

}  // namespace ondavel::settings
