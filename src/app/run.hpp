// The one place that turns settings into a running service: read the environment, make the parts,
// serve until a stop signal. The signal mask is the caller's, set before any thread starts.
#pragma once

namespace ondavel::app {

// Returns the exit status of a stop by signal; a setting or part that cannot be used ends the
// process with a Fatal line (status 1) instead.
int Run();

}  // namespace ondavel::app
