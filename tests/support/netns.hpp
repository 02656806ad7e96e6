#pragma once

namespace ondavel::testing {

// Moves this process into a new network namespace with only `lo` up, so fixed ports never clash
// with other tests. Returns false when that is not permitted (not root).
bool EnterOwnNetworkNamespace();

// Gives this process (and the children it starts later) a private, empty /tmp: a fresh tmpfs,
// read-only if asked. Must run before the process starts any thread.
bool PrivateTmp(bool readOnly = false);

}  // namespace ondavel::testing
