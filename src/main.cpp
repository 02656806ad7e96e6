// The service entry: settings from the environment, the start-up sequence, signals and stop.
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "access_log/record.hpp"
#include "diag/info_task.hpp"
#include "diag/thread_stacks.hpp"
#include "forward/tcp.hpp"
#include "forward/udp.hpp"
#include "log/logger.hpp"
#include "host_forward_callback.hpp"
#include "operator_controls/service_parts.hpp"
#include "protocol.hpp"
#include "qemu/hostfwd.hpp"
#include "qemu/libvirt_domain.hpp"
#include "runtime/latch.hpp"
#include "runtime/live_task.hpp"
#include "runtime/off_loop_worker.hpp"
#include "runtime/signal_queue.hpp"
#include "settings/operator_settings.hpp"
#include "version.hpp"

namespace {

using namespace ondavel;

std::string VM_ADDR = "20.20.20.21";
bool vmAddrSet = false;
log::Level level = log::Level::Info;
log::Logger& logger = log::GetLogger("main", level);

settings::OperatorSettings operatorSettings;

forward::ClientCaps relayCaps = forward::kDefaultRelayCaps;
forward::ClientCaps flowCaps = forward::kDefaultFlowCaps;

// A positive count from the environment; unset or empty keeps `value`. Anything else stops the start.
void readCount(const char* name, std::size_t& value) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  std::size_t parsed = 0;
  const char* end = v + std::strlen(v);
  auto [at, ec] = std::from_chars(v, end, parsed);
  if (ec != std::errc() || at != end || parsed == 0) {
    logger.Fatal("invalid setting", {log::String("name", name), log::String("value", v)});
  }
  value = parsed;
}

void readSettings() {
  if (const char* v = std::getenv("VM_ADDR"); v && *v) {
    VM_ADDR = v;
    vmAddrSet = true;
  }
  if (const char* d = std::getenv("DEBUG"); d && std::string(d) == "y") {
    log::SetLevel("main", log::Level::Debug);
    level = log::Level::Debug;
  }
  readCount("ONDAVEL_MAX_RELAYS", relayCaps.total);
  readCount("ONDAVEL_MAX_RELAYS_PER_ADDRESS", relayCaps.perAddress);
  readCount("ONDAVEL_MAX_FLOWS", flowCaps.total);
  readCount("ONDAVEL_MAX_FLOWS_PER_ADDRESS", flowCaps.perAddress);
  auto s = settings::ReadOperatorSettings(std::getenv);
  if (!s) {
    logger.Fatal("invalid setting",
                 {log::String("name", s.error().name), log::String("value", s.error().value), log::Err(s.error().reason)});
  }
  operatorSettings = std::move(*s);
  access_log::Enable(operatorSettings.accessLog);
}

// A libvirt domain says which user interface the rules go to, and, unless VM_ADDR is set, where
// QEMU's DHCP puts the guest. Read once before serving: a domain without one is no use.
void readLibvirtDomain() {
  if (!operatorSettings.libvirtDomain) return;
  const std::string& domain = *operatorSettings.libvirtDomain;
  auto xml = qemu::ReadDomainXml(domain);
  if (!xml) logger.Fatal("failed to read libvirt domain", {log::String("domain", domain), log::Err(xml.error())});
  auto found = qemu::UserInterfaceOf(*xml, domain);
  if (!found) logger.Fatal(found.error().text, {log::String("domain", domain)});
  if (!vmAddrSet) VM_ADDR = found->guest.to_string();
  logger.Info("libvirt domain as monitor", {log::String("domain", domain), log::String("netdev", found->netdev),
                                            log::String("guest", VM_ADDR)});
}

// Every TCP client holds two descriptors; the usual soft limit would cap the service below its own
// bounds on relays when started from a shell.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  logger.Info("raised open files limit",
              {log::String("from", std::to_string(before)), log::String("to", std::to_string(lim.rlim_cur))});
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

asio::awaitable<void> run(asio::io_context& io, runtime::OffLoopWorker& blocking) {
  auto ex = co_await asio::this_coro::executor;

  logger.Info("creating qemu hostfwd service");
  std::shared_ptr<qemu::QemuHostFwd> hostfwd = operator_controls::NewHostFwd(ex, operatorSettings, blocking);
  lease::QemuHostForwardFunc callback =
      operator_controls::Admitted(QemuHMPServiceCallback(hostfwd, VM_ADDR), operatorSettings);

  logger.Info("setup tcp forwarder");
  auto tcpFwdr =
      operator_controls::NewTcpService(ex, callback, protocol::kServicePort, level, operatorSettings, relayCaps);
  if (!tcpFwdr) logger.Fatal("failed to create tcp forwarder", {log::Err(tcpFwdr.error())});

  logger.Info("setup udp forwarder");
  auto udpFwdr = operator_controls::NewUdpService(
      ex, callback, protocol::kServicePort, level, operatorSettings, flowCaps,
      [registry = std::weak_ptr(hostfwd)](const asio::ip::address& addr, int hostPort) {
        auto known = registry.lock();
        return known && known->ListensAt(net::Proto::Udp, addr, hostPort);
      });
  if (!udpFwdr) logger.Fatal("failed to create udp forwarder", {log::Err(udpFwdr.error())});
  if (auto err = operator_controls::ServeMetricsIfAsked(ex, operatorSettings, hostfwd)) {
    logger.Fatal("failed to serve metrics", {log::Err(*err)});
  }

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
  asio::co_spawn(ex, diag::RunInfoTask(infoChan, sources, logger, blocking), asio::detached);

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
    std::fputs("usage: ondavel [--version] (no other arguments; settings come from the environment: VM_ADDR, DEBUG and ONDAVEL_..., see ondavel(8))\n", stderr);
    return 2;
  }
  // A log reader that goes away (`ondavel | head`, a log pipe that exits) must not end the service:
  // writes to it then fail with EPIPE, and failed log writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the block (see SignalQueue).
  runtime::HoldSignals({SIGTERM, SIGINT, SIGUSR1});
  readSettings();
  readLibvirtDomain();
  raiseOpenFileLimit();
  diag::InstallStackCapture();
  asio::io_context io(1);
  // Declared after the loop, so it is gone first; stopped here so that no blocking job still running
  // can hand its completion to the loop once the loop is destroyed.
  runtime::OffLoopWorker blocking;
  asio::co_spawn(io, run(io, blocking), asio::detached);
  io.run();
  blocking.Stop();
  return 0;
}
