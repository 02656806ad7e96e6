// -L: a local listener whose every connection goes through the service to one guest port.
#pragma once

#include <asio/awaitable.hpp>

#include "connect/options.hpp"

namespace ondavel::connect {

// Runs until the process is stopped; returns the exit status when it cannot start.
asio::awaitable<int> RunTcpForward(const Options& options);

}  // namespace ondavel::connect
