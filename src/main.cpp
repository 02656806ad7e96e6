// The service entry: settings from the environment, the start-up sequence, signals and stop.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "log/logger.hpp"
#include "qemu/hostfwd.hpp"
#include "runtime/live_task.hpp"
#include "runtime/signal_queue.hpp"

namespace {

using namespace ondavel;

std::string VM_ADDR = "20.20.20.21";
log::Level level = log::Level::Info;
log::Logger& logger = log::GetLogger("main", level);

constexpr int kServicePort = 49199;

void readSettings() {
  if (const char* v = std::getenv("VM_ADDR"); v && *v) VM_ADDR = v;
  if (const char* d = std::getenv("DEBUG"); d && std::string(d) == "y") {
    log::SetLevel("main", log::Level::Debug);
    level = log::Level::Debug;
  }
}

// Every TCP client holds two descriptors; the usual soft limit would cap the service early.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

asio::awaitable<void> stopTask(runtime::SignalQueue& stopChan) {
  runtime::LiveTask task("stop signal task");
  for (;;) {
    task.Waiting("stop signal");
    co_await stopChan.Receive();
  }
}

asio::awaitable<void> infoTask(runtime::SignalQueue& infoChan) {
  runtime::LiveTask task("info signal task");
  for (;;) {
    task.Waiting("info signal");
    co_await infoChan.Receive();
  }
}

asio::awaitable<void> run(asio::io_context& io) {
  auto ex = co_await asio::this_coro::executor;
  runtime::SignalQueue stopChan(ex, {SIGTERM, SIGINT});
  runtime::SignalQueue infoChan(ex, {SIGUSR1});
  asio::co_spawn(ex, stopTask(stopChan), asio::detached);
  asio::co_spawn(ex, infoTask(infoChan), asio::detached);
  co_await stopChan.Receive();
  io.stop();
}

}  // namespace

int main() {
  readSettings();
  raiseOpenFileLimit();
  asio::io_context io(1);
  logger.Info("creating qemu hostfwd service");
  // Cannot fail: the monitor network and address are fixed.
  std::unique_ptr<qemu::QemuHostFwd> hostfwd = std::move(*qemu::NewQemuHostFwdService(io.get_executor()));
  [[maybe_unused]] forward::QemuHostForwardFunc QemuHMPServiceCallback = qemu::MakeHostForwardCallback(*hostfwd, VM_ADDR);
  asio::co_spawn(io, run(io), asio::detached);
  io.run();
  return 0;
}
