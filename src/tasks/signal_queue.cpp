/*
 * Delivers blocked signals to coroutines: a background task waits on a signalfd, reads what is
 * there and puts the signal numbers into a one-slot channel from which Receive takes them.
 */
#include "tasks/signal_queue.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/use_awaitable.hpp>

#include "runtime/as_tuple.hpp"
#include "runtime/live_task.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::tasks {
namespace {

sigset_t setOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

int openSignalFd(std::initializer_list<int> signals) {
  // Blocking comes before the descriptor exists; an unblocked signal would take its normal
  // disposition instead of waiting to be read.
  HoldSignals(signals);
  sigset_t set = setOf(signals);
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  return fd;
}

}  // namespace

void HoldSignals(std::initializer_list<int> signals) {
  sigset_t set = setOf(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalQueue::SignalQueue(asio::any_io_executor ex, std::initializer_list<int> signals, const log::Logger& logger)
    : fd_(ex, openSignalFd(signals)), pending_(ex, 1) {
  StartTask(ex, pump(), "signal listener", TaskOwner::Service(logger));
}

asio::awaitable<void> SignalQueue::pump() {
  runtime::LiveTask task("signal listener");
  for (;;) {
    task.Waiting("signal");
    auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read, runtime::AsTuple);
    // Destroying fd_ ends the wait with an error; returning here touches no member.
    if (ec) co_return;
    signalfd_siginfo info[8];
    // Reads up to eight records at a time until the non-blocking descriptor has none left, when
    // read fails with EAGAIN.
    for (;;) {
      ssize_t n = ::read(fd_.native_handle(), info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
        pending_.try_send(asio::error_code{}, static_cast<int>(info[i].ssi_signo));  // full: dropped
      }
    }
  }
}

asio::awaitable<int> SignalQueue::Receive() {
  auto [ec, sig] = co_await pending_.async_receive(runtime::AsTuple);
  // 0 is no signal number, so it marks a channel that failed or was closed.
  co_return ec ? 0 : sig;
}

}  // namespace ondavel::tasks
