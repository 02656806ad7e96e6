/*
 * Builds the host forwarding service, gives one shared callback to a TCP and a UDP forwarder, and
 * runs both until a signal stops them. Serve makes the parts first and then starts the tasks, some
 * of which borrow its local channels, latches and forwarders by reference. SIGTERM or SIGINT wakes
 * stopTask, which stops both forwarders, while Serve itself waits for them to end and stops the
 * io_context as its last step.
 */
#include "app/serve.hpp"

#include <csignal>
#include <memory>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/admission.hpp"
#include "app/forwarders.hpp"
#include "app/host_forward_callback.hpp"
#include "app/info_sources.hpp"
#include "app/main_log.hpp"
#include "app/metrics.hpp"
#include "app/registry.hpp"
#include "diag/info_task.hpp"
#include "protocol.hpp"
#include "runtime/latch.hpp"
#include "runtime/live_task.hpp"
#include "tasks/signal_queue.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::app {

namespace {

// The latch is released after Start has returned, so Serve can tell that this coroutine is past
// its last use of the forwarder. If Start throws, the latch is not released here.
asio::awaitable<void> serveForwarder(forward::Forwarder& fwdr, const char* kind, runtime::Latch& ended) {
  runtime::LiveTask task(kind);
  task.Waiting("serving");
  co_await fwdr.Start();
  ended.Release();
}

asio::awaitable<void> stopTask(tasks::SignalQueue& stopChan, forward::Forwarder& tcpFwdr,
                               forward::Forwarder& udpFwdr) {
  runtime::LiveTask task("stop signal task");
  // The loop keeps taking signals after the first one, so a repeated SIGTERM calls Stop on both
  // forwarders again.
  for (;;) {
    task.Waiting("stop signal");
    co_await stopChan.Receive();
    tcpFwdr.Stop();
    udpFwdr.Stop();
  }
}

}  // namespace

asio::awaitable<void> Serve(asio::io_context& io, runtime::OffLoopWorker& blocking, const settings::Settings& s,
                            std::string guestAddress, log::Level level) {
  auto ex = co_await asio::this_coro::executor;
  const log::Logger& logger = MainLog();

  logger.Info("creating qemu hostfwd service");
  std::shared_ptr<qemu::QemuHostFwd> hostfwd = NewHostFwd(ex, s, blocking);
  lease::QemuHostForwardFunc callback = Admitted(QemuHMPServiceCallback(hostfwd, std::move(guestAddress)), s);

  logger.Info("setup tcp forwarder");
  auto tcpFwdr = NewTcpService(ex, callback, protocol::kServicePort, level, s);
  // The code below dereferences the result without another check, which relies on Fatal not
  // returning.
  if (!tcpFwdr) logger.Fatal("failed to create tcp forwarder", {log::Err(tcpFwdr.error())});

  logger.Info("setup udp forwarder");
  auto udpFwdr = NewUdpService(ex, callback, protocol::kServicePort, level, s, RuleSocketsOf(hostfwd));
  if (!udpFwdr) logger.Fatal("failed to create udp forwarder", {log::Err(udpFwdr.error())});
  if (auto err = ServeMetricsIfAsked(ex, s, hostfwd)) {
    logger.Fatal("failed to serve metrics", {log::Err(*err)});
  }

  // The signals are taken over before the forwarders start (a task starts at once up to its first
  // wait), so a client that sees the service ready can also stop it.
  tasks::SignalQueue stopChan(ex, {SIGTERM, SIGINT}, logger);
  tasks::SignalQueue infoChan(ex, {SIGUSR1}, logger);
  // serveForwarder holds a reference to its latch, so both must stay in this frame until the waits
  // at the end are over.
  runtime::Latch tcpEnded(ex), udpEnded(ex);
  const auto ours = tasks::TaskOwner::Service(logger);
  tasks::StartTask(ex, serveForwarder(**tcpFwdr, "tcp forwarder", tcpEnded), "tcp forwarder", ours);
  tasks::StartTask(ex, serveForwarder(**udpFwdr, "udp forwarder", udpEnded), "udp forwarder", ours);

  tasks::StartTask(ex, stopTask(stopChan, **tcpFwdr, **udpFwdr), "stop signal task", ours);
  tasks::StartTask(ex, diag::RunInfoTask(infoChan, InfoSourcesOf(**tcpFwdr, **udpFwdr, hostfwd), logger, blocking),
                     "info signal task", ours);

  co_await (*tcpFwdr)->Wait();
  co_await (*udpFwdr)->Wait();
  // Let the closed listeners and flows report their ending before the process goes.
  co_await tcpEnded.Wait();
  co_await udpEnded.Wait();
  // Each post puts this coroutine behind the handlers already queued, so work that is ready now
  // gets up to three rounds to run before the loop stops.
  for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
  // Relays in flight, flows and the signal tasks end with the process.
  io.stop();
}

}  // namespace ondavel::app
