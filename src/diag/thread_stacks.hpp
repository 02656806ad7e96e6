// Native stacks of every thread of the process, symbolised where the binary allows.
#pragma once

#include <string>

namespace ondavel::diag {

// Installs the capture signal handler; call once at start-up, before threads need capturing.
void InstallStackCapture();

// One block per thread: its id, name and frames. Threads that do not answer within a short
// bound are listed without frames.
std::string ThreadStacks();

}  // namespace ondavel::diag
