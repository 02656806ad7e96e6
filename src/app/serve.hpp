// The running service: the registry, the admission in front of it, both forwarders, the metrics and
// the signal tasks, from start to stop.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "log/level.hpp"
#include "runtime/off_loop_worker.hpp"
#include "settings/settings.hpp"

namespace ondavel::app {

// Serves `guestAddress` until a stop signal, then stops `io`. A part that cannot be made (a port
// taken, an address the host lacks) stops the process with a Fatal line. `level` is the forwarders'.
asio::awaitable<void> Serve(asio::io_context& io, runtime::OffLoopWorker& blocking, const settings::Settings& s,
                            std::string guestAddress, log::Level level);

}  // namespace ondavel::app
