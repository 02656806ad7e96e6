// How a relay or a flow ended, from what the forwarders saw of it.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "access_log/record.hpp"
#include "relay/relay.hpp"

namespace ondavel::access_log {

// c1 is the client, c2 the guest side.
Ending RelayEnding(const relay::Trace& trace);

// The record of a relay that began at `started` (its client accepted) and has just ended.
Record RelayRecord(std::string client, int guestPort, std::string target, const relay::Trace& trace,
                   std::chrono::steady_clock::time_point started);

// A flow's socket failed with `failure` (closed by the service: operation aborted or the like).
Ending FlowEnding(const std::error_code& failure, bool swept);

}  // namespace ondavel::access_log
