#include "process_stats.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "service_process.hpp"

namespace ondavel::testing {

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

int OpenFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

std::optional<std::string> TakeDump(ServiceProcess& service, std::chrono::milliseconds timeout) {
  const std::size_t before = service.LinesWithMessage("runtime stack dump has created").size();
  service.Signal(SIGUSR1);
  std::size_t seen = 0;
  auto line = service.WaitForLine(
      [&](const LogLine& l) { return l.message == "runtime stack dump has created" && ++seen > before; }, timeout);
  if (!line) return std::nullopt;
  std::ifstream in(line->Field("log path"));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long DumpCount(const std::string& dump, const std::string& name) {
  const std::string key = name + ": ";
  auto at = dump.find(key);
  return at == std::string::npos ? -1 : std::stol(dump.substr(at + key.size()));
}

}  // namespace ondavel::testing
