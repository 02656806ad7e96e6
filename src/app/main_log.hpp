// The module the service's own start-up, stop and SIGUSR1 lines are written under.
#pragma once

#include "log/logger.hpp"

namespace ondavel::app {

inline log::Logger& MainLog() { return log::GetLogger("main"); }

}  // namespace ondavel::app
