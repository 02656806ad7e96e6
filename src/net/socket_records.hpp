// The event loop's records of the sockets it has seen close. Asio keeps them for the next sockets
// and never frees them; spread between the memory of a crowd of connections, they keep every page
// of it after the crowd has gone. Known Asio versions only (net/asio_internals.hpp).
#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>

namespace ondavel::net {

// Frees the records the loop of `ex` keeps of closed sockets (new sockets get new ones), then runs
// `then` on the loop. Not at once: the loop's last look at its sockets may have seen events of a
// socket closed since, still to be handled, which name its record; a timer that has expired
// already completes after those.
void FreeClosedSocketRecordsSoon(const asio::any_io_executor& ex, std::function<void()> then = {});

}  // namespace ondavel::net
