// Where the metrics are served, as ONDAVEL_METRICS names it.
#pragma once

#include <string_view>

#include <asio/ip/tcp.hpp>

#include "runtime/error.hpp"

namespace ondavel::settings {

// "a.b.c.d:PORT" or "[v6]:PORT", a literal address and a port from 1 to 65535.
runtime::Result<asio::ip::tcp::endpoint> ParseMetricsAddress(std::string_view text);

}  // namespace ondavel::settings
