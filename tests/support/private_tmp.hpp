#pragma once

namespace ondavel::testing {

// Gives this process (and the children it starts later) a private, empty /tmp: a fresh tmpfs,
// read-only if asked. A checkout under /tmp (the service binary among it) stays visible through it.
// Must run before the process starts any thread.
bool PrivateTmp(bool readOnly = false);

}  // namespace ondavel::testing
