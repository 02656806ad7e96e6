// Every -L, -u -L and -D of one command line in one process.
#pragma once

#include <asio/awaitable.hpp>

#include "connect/options.hpp"

namespace ondavel::connect {

// Opens every listener before serving any (a port that cannot be had is a usage error, 2), then
// runs until the process is stopped or a forward fails (1).
asio::awaitable<int> RunForwards(const Options& options);

}  // namespace ondavel::connect
