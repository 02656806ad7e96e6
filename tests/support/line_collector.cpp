/*
 * Turns a byte stream into parsed log lines that other threads can wait for. Collect() reads
 * without the lock, then stores the bytes and finished lines under mu_ and wakes the waiters. The
 * accessors return copies, so callers hold nothing that the reader may change.
 */
#include "line_collector.hpp"

#include <unistd.h>

#include <cerrno>

namespace ondavel::testing {

void LineCollector::Collect(int fd) {
  char buf[65536];
  // Holds an unfinished line between reads: "a\nb" followed by "c\n" gives the lines "a" and "bc".
  // A tail without a line feed appears in output_ but never becomes a line.
  std::string partial;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(ParseLogLine(std::string_view(partial).substr(0, nl)));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<LogLine> LineCollector::WaitForLine(const std::function<bool(const LogLine&)>& match,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Kept across wake-ups, so each line is tested once.
  std::size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    // Tested after the scan, so lines stored just before the end are still found.
    if (ended_) return std::nullopt;
    // Lines that arrived right at the deadline get one more scan before giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size()) return std::nullopt;
  }
}

std::optional<LogLine> LineCollector::WaitForMessage(const std::string& message,
                                                     std::chrono::milliseconds timeout) const {
  return WaitForLine([&](const LogLine& l) { return l.message == message; }, timeout);
}

std::vector<LogLine> LineCollector::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<LogLine> LineCollector::LinesWithMessage(const std::string& message) const {
  std::vector<LogLine> out;
  for (auto& l : Lines()) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

std::string LineCollector::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace ondavel::testing
