// Small helpers of the host-forward control: list membership and address resolution.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "runtime/error.hpp"

namespace ondavel::qemu {

// True when `text` equals one of the elements of `list`.
bool Include(std::span<const std::string_view> list, std::string_view text);

// "host:port" or "[v6host]:port" split into host (without brackets) and port text.
runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

struct ResolvedAddr {
  asio::ip::address address;
  std::uint16_t port = 0;
};

// Resolves "host:port" for "tcp" or "udp". Address literals and numeric ports need no lookup (and the
// call then completes without suspending); a host name gives its first IPv4 address, else its first one.
asio::awaitable<runtime::Result<ResolvedAddr>> ResolveAddr(asio::any_io_executor ex, std::string network,
                                                           std::string addr);

}  // namespace ondavel::qemu
