// What /proc tells about a process, and the counters of the service's diagnostics dump.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace ondavel::testing {

class ServiceProcess;

// Resident memory in KiB, -1 when unreadable.
long ResidentKb(pid_t pid);
// User plus system CPU time spent so far.
std::chrono::milliseconds CpuTime(pid_t pid);
// Descriptors open, -1 when unreadable.
int OpenFds(pid_t pid);

// Sends SIGUSR1 and returns the text of the dump file it writes (bounded wait).
std::optional<std::string> TakeDump(ServiceProcess& service, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The number after "<name>: " in a dump, -1 when missing.
long DumpCount(const std::string& dump, const std::string& name);

}  // namespace ondavel::testing
