// One service on several listen addresses: forwarders of one kind driven as one.
#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "forward/forward.hpp"
#include "log/logger.hpp"

namespace ondavel::forward {

// Start runs every member's Start and returns when all have returned; Stop and Wait reach every
// member; Status is the first member's with every member's port, on while any member is on.
// `members` must not be empty. A member's Start that fails is told on `logger` and ends the process.
std::unique_ptr<Forwarder> Group(asio::any_io_executor ex, std::vector<std::unique_ptr<Forwarder>> members,
                                 const log::Logger& logger);

}  // namespace ondavel::forward
