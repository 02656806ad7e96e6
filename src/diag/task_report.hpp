// The live tasks and counters, as text for the stack dump.
#pragma once

#include <string>

namespace ondavel::diag {

// Counts of live TCP relays, UDP flows and dropped datagrams, then one line per live task:
// id, kind, addresses, what it waits on and for how long, and its age.
std::string TaskReport();

}  // namespace ondavel::diag
