// The service entry: settings from the environment, the start-up sequence, signals and stop.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/info_task.hpp"
#include "diag/thread_stacks.hpp"
#include "forward/tcp.hpp"
#include "forward/udp.hpp"
#include "log/logger.hpp"
#include "host_forward_callback.hpp"
#include "qemu/hostfwd.hpp"
#include "runtime/latch.hpp"
#include "runtime/live_task.hpp"
#include "runtime/signal_queue.hpp"
#include "version.hpp"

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

asio::awaitable<void> startTask(forward::Forwarder& fwdr, const char* kind, runtime::Latch& ended) {
  runtime::LiveTask task(kind);
  task.Waiting("serving");
  co_await fwdr.Start();
  ended.Release();
}

asio::awaitable<void> stopTask(runtime::SignalQueue& stopChan, forward::Forwarder& tcpFwdr,
                               forward::Forwarder& udpFwdr) {
  runtime::LiveTask task("stop signal task");
  for (;;) {
    task.Waiting("stop signal");
    co_await stopChan.Receive();
    tcpFwdr.Stop();
    udpFwdr.Stop();
  }
}

asio::awaitable<void> run(asio::io_context& io) {
  auto ex = co_await asio::this_coro::executor;

  logger.Info("creating qemu hostfwd service");
  // Cannot fail: the monitor network and address are fixed.
  std::shared_ptr<qemu::QemuHostFwd> hostfwd = std::move(*qemu::NewQemuHostFwdService(ex));
  forward::QemuHostForwardFunc callback = QemuHMPServiceCallback(hostfwd, VM_ADDR);

  logger.Info("setup tcp forwarder");
  auto tcpFwdr = forward::NewTCPForwarder(ex, callback, kServicePort, level);
  if (!tcpFwdr) logger.Fatal("failed to create tcp forwarder", {log::Err(tcpFwdr.error())});

  logger.Info("setup udp forwarder");
  auto udpFwdr = forward::NewUDPForwarder(
      ex, callback, kServicePort, level, forward::DefaultTimeout,
      [registry = std::weak_ptr(hostfwd)](const asio::ip::address& addr, int hostPort) {
        auto known = registry.lock();
        return known && known->ListensAt(net::Proto::Udp, addr, hostPort);
      });
  if (!udpFwdr) logger.Fatal("failed to create udp forwarder", {log::Err(udpFwdr.error())});

  // The signals are taken over before the forwarders start (co_spawn runs a task at once up to its
  // first wait), so a client that sees the service ready can also stop it.
  runtime::SignalQueue stopChan(ex, {SIGTERM, SIGINT});
  runtime::SignalQueue infoChan(ex, {SIGUSR1});
  runtime::Latch tcpEnded(ex), udpEnded(ex);
  asio::co_spawn(ex, startTask(**tcpFwdr, "tcp forwarder", tcpEnded), asio::detached);
  asio::co_spawn(ex, startTask(**udpFwdr, "udp forwarder", udpEnded), asio::detached);

  asio::co_spawn(ex, stopTask(stopChan, **tcpFwdr, **udpFwdr), asio::detached);
  diag::InfoSources sources{**tcpFwdr, **udpFwdr,
                            [&hostfwd] {
                              auto ports = hostfwd->HostForwardInfo();
                              return std::pair{std::vector<long long>(ports.tcp.begin(), ports.tcp.end()),
                                               std::vector<long long>(ports.udp.begin(), ports.udp.end())};
                            },
                            [&hostfwd] { return qemu::RulesReport(hostfwd->Rules()); }};
  asio::co_spawn(ex, diag::RunInfoTask(infoChan, sources, logger), asio::detached);

  co_await (*tcpFwdr)->Wait();
  co_await (*udpFwdr)->Wait();
  // Let the closed listeners and flows report their ending before the process goes.
  co_await tcpEnded.Wait();
  co_await udpEnded.Wait();
  for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
  // Relays in flight, flows and the signal tasks end with the process.
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Settings come from the environment only; the one argument is --version.
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
      std::printf("ondavel %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fputs("usage: ondavel [--version] (no other arguments; settings come from VM_ADDR and DEBUG)\n", stderr);
    return 2;
  }
  readSettings();
  raiseOpenFileLimit();
  diag::InstallStackCapture();
  asio::io_context io(1);
  asio::co_spawn(io, run(io), asio::detached);
  io.run();
  return 0;
}
