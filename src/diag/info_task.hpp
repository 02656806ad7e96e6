// The operator's window: on each info signal, log both forwarders' status and the forwarded ports,
// then write the stack dump off the event loop so serving never stalls.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "forward/forward.hpp"
#include "log/logger.hpp"
#include "runtime/off_loop_worker.hpp"
#include "tasks/signal_queue.hpp"

namespace ondavel::diag {

// TCP and UDP ports that have host-forward rules, each ascending.
using ForwardedPorts = std::function<std::pair<std::vector<long long>, std::vector<long long>>()>;

// Sections for the top of the dump file: "== name" lines, each followed by its text.
using DumpSections = std::function<std::string()>;

struct InfoSources {
  forward::Forwarder& tcp;
  forward::Forwarder& udp;
  ForwardedPorts ports;
  DumpSections sections;
  std::string dumpDir = "/tmp";
};

// The dump file is written on `dumper`, which the entry stops before the loop goes.
asio::awaitable<void> RunInfoTask(tasks::SignalQueue& infoChan, InfoSources sources, const log::Logger& logger,
                                  runtime::OffLoopWorker& dumper);

}  // namespace ondavel::diag
