#include "relay/pipe_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace ondavel::relay {

namespace {

constexpr std::size_t kPipesInUse = 256;
constexpr std::size_t kPipesIdle = 8;

// splice(2) into a socket has no MSG_NOSIGNAL: a peer that is gone must be an error, not the end
// of the process.
void ignoreSigpipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

Pipe::~Pipe() {
  if (r_ >= 0) ::close(r_);
  if (w_ >= 0) ::close(w_);
}

std::optional<Pipe> PipePool::Take() {
  if (inUse_ >= maxInUse_) return std::nullopt;
  if (!idle_.empty()) {
    Pipe p = std::move(idle_.back());
    idle_.pop_back();
    ++inUse_;
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  // Larger loads, fewer calls per byte; the default size when the system allows no more.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  ++inUse_;
  return Pipe(fds[0], fds[1]);
}

void PipePool::Give(Pipe pipe) {
  --inUse_;
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(pipe));
}

PipePool& ThreadPipes() {
  static const bool ignored = (ignoreSigpipe(), true);
  (void)ignored;
  thread_local PipePool pool(kPipesInUse, kPipesIdle);
  return pool;
}

}  // namespace ondavel::relay
