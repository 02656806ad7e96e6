#include "private_tmp.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ondavel::testing {

bool PrivateTmp(bool readOnly) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, int>> keep;
  for (fs::path dir : {fs::path(ONDAVEL_SOURCE_DIR), fs::path(ONDAVEL_BIN).parent_path()}) {
    if (dir.string().rfind("/tmp/", 0) != 0) continue;
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) keep.emplace_back(dir.string(), fd);
  }
  bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m") == 0;
  for (auto& [dir, fd] : keep) {
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    ok = ok && mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    close(fd);
  }
  if (ok && readOnly) ok = mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, "size=16m") == 0;
  return ok;
}

}  // namespace ondavel::testing
