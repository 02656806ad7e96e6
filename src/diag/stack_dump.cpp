#include "diag/stack_dump.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "diag/task_report.hpp"
#include "diag/thread_stacks.hpp"
#include "runtime/write_all.hpp"

namespace ondavel::diag {

std::string DumpPath(const std::string& dir, std::time_t now) {
  return dir + "/ondavel-" + std::to_string(static_cast<long long>(now)) + ".log";
}

std::size_t CaptureRuntimeStacks(std::span<char> buf, const std::string& extra) {
  std::string text = extra + "== tasks\n" + TaskReport() + "\n== threads\n" + ThreadStacks();
  std::size_t n = std::min(text.size(), buf.size());
  std::memcpy(buf.data(), text.data(), n);
  return n;
}

namespace {

// The name is predictable in a world-writable directory: only a file made here and now is written,
// never a link, FIFO or device planted there (a FIFO would block a plain open for good). An earlier
// dump of the same second, a regular file of this user with no other name, is replaced.
int createDumpFile(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    errno = EEXIST;
    return -1;
  }
  if (::unlink(path.c_str()) != 0) return -1;
  return ::open(path.c_str(), kFlags, 0666);
}

}  // namespace

void DumpRuntimeStack(const log::Logger& logger, const std::string& dir, const std::string& extra) {
  const std::string path = DumpPath(dir, std::time(nullptr));
  int fd = createDumpFile(path);
  if (fd < 0) {
    logger.Error("failed to create log file", {log::Err(runtime::LastErrnoError())});
    return;
  }
  std::vector<char> buf(16384);
  std::size_t n;
  while ((n = CaptureRuntimeStacks(buf, extra)) == buf.size()) buf.resize(buf.size() * 2);
  if (std::error_code ec = runtime::WriteAll(fd, buf.data(), n)) {
    logger.Error("failed to write log file", {log::Err(runtime::ErrorFrom(ec))});
  } else {
    logger.Info("runtime stack dump has created", {log::String("log path", path)});
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace ondavel::diag
