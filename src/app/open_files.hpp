// Every TCP client holds two descriptors; the usual soft limit would cap the service below its own
// bounds on relays when started from a shell.
#pragma once

namespace ondavel::app {

// Raises the soft open-files limit to the hard one, with a line when it changed.
void RaiseOpenFileLimit();

}  // namespace ondavel::app
