// Splitting and parsing "host:port" texts, shared by the service and the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/error.hpp"

namespace ondavel::net {

// "host:port" or "[v6host]:port" split into host (without brackets) and port text.
runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// Decimal digits only (leading zeros allowed) with a value of at most 65535; none otherwise.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace ondavel::net
