// The addresses the service port listens on, as ONDAVEL_LISTEN names them.
#pragma once

#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "runtime/error.hpp"

namespace ondavel::settings {

// "a.b.c.d" and "[v6]" items, comma-separated (spaces around an item are ignored). Literal
// addresses only: a name would be resolved once and could mean another address later.
runtime::Result<std::vector<asio::ip::address>> ParseListenAddresses(std::string_view text);

}  // namespace ondavel::settings
