#include "log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "log/logger.hpp"

namespace ondavel::testing {

LogCapture::LogCapture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  log::SetOutputFd(writeFd_);
  reader_ = std::thread([this] {
    char buf[65536];
    std::string partial;
    for (;;) {
      ssize_t n = read(readFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(ParseLogLine(std::string_view(partial).substr(0, nl)));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  });
}

LogCapture::~LogCapture() {
  log::SetOutputFd(STDOUT_FILENO);
  close(writeFd_);
  reader_.join();
  close(readFd_);
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<LogLine> LogCapture::LinesWithMessage(const std::string& message) const {
  std::vector<LogLine> out;
  for (auto& l : Lines()) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

std::optional<LogLine> LogCapture::WaitForLine(const std::function<bool(const LogLine&)>& match,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size()) return std::nullopt;
  }
}

std::optional<LogLine> LogCapture::WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
  return WaitForLine([&](const LogLine& l) { return l.message == message; }, timeout);
}

}  // namespace ondavel::testing
