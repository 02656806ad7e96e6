#include "service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ondavel::testing {

ServiceProcess::ServiceProcess(ProcessOptions options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    if (options.openFileLimit > 0) {
      rlimit lim{static_cast<rlim_t>(options.openFileLimit), static_cast<rlim_t>(options.openFileLimit)};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (options.openFileSoftLimit > 0) {
      rlimit lim{};
      getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = static_cast<rlim_t>(options.openFileSoftLimit);
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<char*> argv;
    argv.push_back(options.binary.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(options.binary.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { Collect(fd); });
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    WaitExit(5s);
  }
  if (reader_.joinable()) reader_.join();
}

bool ServiceProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitForMessage("start accepting request", timeout) && WaitForMessage("start reading request", timeout);
}

void ServiceProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(5000);
  }
}

}  // namespace ondavel::testing
