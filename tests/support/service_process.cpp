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
    std::vector<char*> argv;
    argv.push_back(options.binary.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(options.binary.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readOutput(fd); });
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    WaitExit(5s);
  }
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::readOutput(int fd) {
  char buf[65536];
  std::string partial;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<std::size_t>(n));
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(ParseLogLine(std::string_view(partial).substr(0, nl)));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<LogLine> ServiceProcess::WaitForLine(const std::function<bool(const LogLine&)>& match,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size()) return std::nullopt;
  }
}

std::optional<LogLine> ServiceProcess::WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) {
  return WaitForLine([&](const LogLine& l) { return l.message == message; }, timeout);
}

bool ServiceProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitForMessage("start accepting request", timeout) && WaitForMessage("start reading request", timeout);
}

std::vector<LogLine> ServiceProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<LogLine> ServiceProcess::LinesWithMessage(const std::string& message) const {
  std::vector<LogLine> out;
  for (auto& l : Lines()) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

std::string ServiceProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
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
