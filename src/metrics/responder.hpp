// Serves the metrics over HTTP at /metrics, on the service's own loop. A scraper gets a bounded
// share: a few connections at once, a small request, a few seconds each; beyond that it is closed,
// so a slow or hostile one costs the forwarders nothing but the accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/error.hpp"

namespace ondavel::metrics {

struct ResponderLimits {
  std::size_t connections = 4;        // served at once; beyond, the one longest without a whole request is closed
  std::size_t requestBytes = 4096;    // request line and headers
  std::chrono::milliseconds time{5000};  // from accept to the last byte of the answer
};

// Listens on `addr` and answers each GET /metrics with `body`() as it is then. Fails with the
// system's error of the bind.
runtime::MaybeError ServeMetrics(asio::any_io_executor ex, const asio::ip::tcp::endpoint& addr,
                                 std::function<std::string()> body, ResponderLimits limits = {});

}  // namespace ondavel::metrics
