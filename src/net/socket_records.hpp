// The event loop's records of the sockets it has seen close. Asio keeps them for the next sockets
// and never frees them; spread between the memory of a crowd of connections, they keep every page
// of it after the crowd has gone. Known Asio versions only (net/asio_internals.hpp).
#pragma once

#include <asio/execution_context.hpp>

namespace ondavel::net {

// Frees the records the loop of `ctx` keeps of closed sockets; new sockets get new ones.
void FreeClosedSocketRecords(asio::execution_context& ctx);

}  // namespace ondavel::net
