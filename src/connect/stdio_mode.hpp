// HOST GUEST_PORT: standard input and output joined to one guest port.
#pragma once

#include <asio/awaitable.hpp>

#include "connect/options.hpp"

namespace ondavel::connect {

// Returns the exit status.
asio::awaitable<int> RunStdio(const Options& options);

}  // namespace ondavel::connect
