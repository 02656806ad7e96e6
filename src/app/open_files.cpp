/*
 * Lifts the soft descriptor limit to the hard one, staying silent if a system call fails or there
 * is no room to raise it.
 */
#include "app/open_files.hpp"

#include <sys/resource.h>

#include <string>

#include "app/main_log.hpp"

namespace ondavel::app {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // Saved before the overwrite, for the log line.
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  MainLog().Info("raised open files limit",
                 {log::String("from", std::to_string(before)), log::String("to", std::to_string(lim.rlim_cur))});
}

}  // namespace ondavel::app
