// The stack dump written on request: the live tasks and every thread's native stack, in a file.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>

#include "log/logger.hpp"

namespace ondavel::diag {

// "<dir>/ondavel-<unix seconds>.log"
std::string DumpPath(const std::string& dir, std::time_t now);

// Writes the capture, after the `extra` sections, into `buf`; returns the bytes written, buf.size()
// when it did not fit.
std::size_t CaptureRuntimeStacks(std::span<char> buf, const std::string& extra = {});

// Creates the dump file (never following a planted symlink), writes the capture, flushes it to disk
// and logs the outcome on `logger`. `extra`: sections of the caller's that come first ("== name" lines
// and their text). Blocking: run it off the event loop.
void DumpRuntimeStack(const log::Logger& logger, const std::string& dir = "/tmp", const std::string& extra = {});

}  // namespace ondavel::diag
