#include "connect/std_stream.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "runtime/write_all.hpp"

namespace ondavel::connect {

namespace {

using runtime::Error;

Error named(const char* name, const std::error_code& ec) { return Error{name + ec.message(), ec}; }

// 0 when epoll accepts the descriptor, else the errno (EPERM: a kind it cannot poll).
int PollCheck(int fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return errno;
  epoll_event ev{};
  ev.events = EPOLLIN;
  int result = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
  ::close(ep);
  return result;
}

}  // namespace

StdStream::StdStream(asio::any_io_executor ex, int fd, Direction direction)
    : fd_(fd), direction_(direction), stream_(ex) {}

runtime::Result<std::unique_ptr<StdStream>> StdStream::Open(asio::any_io_executor ex, int fd, Direction direction) {
  const char* name = direction == Direction::In ? "standard input: " : "standard output: ";
  auto s = std::make_unique<StdStream>(ex, fd, direction);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(named(name, runtime::LastErrnoCode()));
  int check = PollCheck(fd);
  if (check == 0) {
    // Asio switches the descriptor to non-blocking; it may be shared (a terminal), so the flags
    // are put back at the end.
    s->savedFlags_ = flags;
    s->stream_.assign(fd);
    return s;
  }
  if (check != EPERM) return std::unexpected(named(name, runtime::ErrnoCode(check)));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(named(name, runtime::LastErrnoCode()));
  const int loopEnd = direction == Direction::In ? p[0] : p[1];
  const int threadEnd = direction == Direction::In ? p[1] : p[0];
  s->stream_.assign(loopEnd);
  s->thread_ = direction == Direction::In ? std::thread([raw = s.get(), fd, threadEnd] { raw->pump(fd, threadEnd); })
                                          : std::thread([raw = s.get(), fd, threadEnd] { raw->pump(threadEnd, fd); });
  return s;
}

// Blocking copy between the descriptor and the thread's end of the pipe. Only the descriptor's own
// failures count: the pipe breaking just means the loop has stopped.
void StdStream::pump(int from, int to) {
  const int ownEnd = direction_ == Direction::In ? to : from;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && direction_ == Direction::In) threadErrno_ = errno;
    if (n <= 0) break;
    if (std::error_code ec = runtime::WriteAll(to, buffer.data(), static_cast<std::size_t>(n))) {
      if (direction_ == Direction::Out) threadErrno_ = ec.value();
      ::close(ownEnd);
      return;
    }
  }
  ::close(ownEnd);
}

std::error_code StdStream::Finish() {
  if (savedFlags_ >= 0) return {};
  asio::error_code ignored;
  stream_.close(ignored);  // the thread sees the end (output) or a broken pipe (input)
  if (thread_.joinable()) thread_.join();
  const int e = threadErrno_.exchange(0);
  return e == 0 ? std::error_code() : runtime::ErrnoCode(e);
}

StdStream::~StdStream() {
  Finish();
  if (savedFlags_ >= 0) {
    // Only now: standard input and output may share one description (a terminal) and the other
    // stream may still be in use until here.
    stream_.release();
    ::fcntl(fd_, F_SETFL, savedFlags_);
  }
}

}  // namespace ondavel::connect
