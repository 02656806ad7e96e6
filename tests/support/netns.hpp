#pragma once

namespace ondavel::testing {

// Moves this process into a new network namespace with only `lo` up, so fixed ports never clash
// with other tests. Returns false when that is not permitted (not root).
bool EnterOwnNetworkNamespace();

}  // namespace ondavel::testing
