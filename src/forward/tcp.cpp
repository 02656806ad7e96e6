#include "forward/tcp.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "access_log/ending.hpp"
#include "forward/header_watch.hpp"
#include "forward/loopback_dial.hpp"
#include "lease/lease.hpp"
#include "log/logger.hpp"
#include "net/address.hpp"
#include "net/listen_on.hpp"
#include "net/owned_socket.hpp"
#include "net/queued_read.hpp"
#include "net/tcp_settings.hpp"
#include "protocol.hpp"
#include "relay/relay.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::forward {

using asio::ip::tcp;

struct TcpForwarder::Context {
  lease::QemuHostForwardFunc qemuFunc;
  log::Logger& logger;
  std::string localPort;
  int servicePort;  // the service's own port: never a target
  bool acceptedHaveSettings;  // taken over from the listener
  std::shared_ptr<HeaderWatch> headers;
  std::shared_ptr<forward::LoopbackDialer> dialer;
  std::shared_ptr<ClientCounts> relays;
};

namespace {

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Out of descriptors or memory: accepting again at once would only spin until something frees up.
bool exhausted(const asio::error_code& err) {
  if (err.category() != asio::system_category()) return false;
  switch (err.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A socket the settings cannot be applied to fails its next read or write, which is reported there.
void applySettings(tcp::socket& socket) { (void)net::ApplyTcpSettings(socket); }

std::string localText(const tcp::socket& socket) {
  asio::error_code ignored;
  return net::EndpointText(socket.local_endpoint(ignored));
}

std::string remoteText(const tcp::socket& socket) {
  asio::error_code ignored;
  return net::EndpointText(socket.remote_endpoint(ignored));
}

// Where the lease's rule listens.
tcp::endpoint leaseEndpoint(const lease::TargetLease& lease) {
  return {lease.HostAddress(), static_cast<std::uint16_t>(lease.HostPort())};
}

// Bytes of the client's stream the header read takes in at most: the header and, in the same read,
// the first data that came with it (a request line, a banner), which goes to the target first.
constexpr std::size_t kFirstReadBytes = 512;

// The port header, least significant byte first, and the data read along with it.
struct ClientHead {
  int port = 0;
  std::string rest;  // not yet sent to the target
  bool more = false;  // more of the stream, or its end, was queued behind
  std::size_t sent = 0;  // bytes of it the dial sent already
};

// The lease's host address and port, through the paced dialer of the forwarder. The head goes with
// the dial when nothing is queued behind it; else the relay sends it, with what follows.
asio::awaitable<asio::error_code> dial(const TcpForwarder::Context& c, tcp::socket& socket, const lease::TargetLease& lease,
                                       ClientHead& head) {
  if (!lease.HostAddress().is_v4()) co_return asio::error::address_family_not_supported;
  const std::string_view first = head.more ? std::string_view() : std::string_view(head.rest);
  std::size_t sent = 0;
  auto dialled =
      co_await c.dialer->Dial(static_cast<std::uint16_t>(lease.HostPort()), lease.HostAddress().to_v4(), first, &sent);
  if (!dialled) co_return dialled.error();
  socket = std::move(*dialled);
  head.rest.erase(0, sent);
  head.sent += sent;
  co_return asio::error_code();
}

// A dialled target and the lease on its forward, held for the relay's life, as is the client's place.
struct Target {
  tcp::socket conn;
  lease::TargetLease lease;
  tcp::endpoint addr;  // the address dialled
  ClientCounts::Slot place;
  int guestPort = 0;
  ClientHead head;
};

// The header; none (and logged) when it cannot be read. A client whose header is late is closed,
// and one address has only so many waiting for theirs.
asio::awaitable<std::optional<ClientHead>> readTargetPort(const TcpForwarder::Context& c, tcp::socket& localConn,
                                                          const tcp::endpoint& remote, runtime::LiveTask& task) {
  task.Waiting("reading header");
  HeaderWatch::Wait headerWait(*c.headers, localConn, remote.address());
  if (!headerWait.Admitted()) {
    runtime::GlobalCounters().clientsOverWaitingCap.fetch_add(1, std::memory_order_relaxed);
    if (c.logger.Enabled(log::Level::Debug)) {
      c.logger.Debug("too many connections waiting for header", {log::String("remote", net::EndpointText(remote))});
    }
    co_return std::nullopt;
  }
  ClientHead head;
  head.rest.resize(kFirstReadBytes);
  std::size_t got = 0;
  asio::error_code readErr;
  while (got < protocol::kHeaderSize && !readErr) {
    std::size_t n = 0;
    std::tie(readErr, n, head.more) =
        co_await net::AsyncReadQueued(localConn, asio::buffer(head.rest) + got, runtime::AsTuple);
    got += n;
  }
  if (readErr) {
    c.logger.Error("fail to read first two bytes of packet",
                   {headerWait.TimedOut() ? log::Err("header did not arrive in time")
                                          : log::Err(runtime::ErrorFrom(readErr))});
    co_return std::nullopt;
  }
  head.port = protocol::DecodeHeader(
      std::span<const unsigned char, protocol::kHeaderSize>(reinterpret_cast<const unsigned char*>(head.rest.data()), protocol::kHeaderSize));
  head.rest.resize(got);
  head.rest.erase(0, protocol::kHeaderSize);
  co_return head;
}

// Dials the lease's host port. A refused dial means the rule has gone with a restarted QEMU: it is
// made again (perhaps on another host port) and dialled once more. Returns the address dialled last;
// the lease is empty when no dial succeeded (and that is logged).
asio::awaitable<tcp::endpoint> dialForward(const TcpForwarder::Context& c, tcp::socket& targetConn,
                                         std::optional<lease::TargetLease>& lease, int targetPort, ClientHead& head,
                                         runtime::LiveTask& task) {
  task.Waiting("dialing target");
  tcp::endpoint dialled = leaseEndpoint(*lease);
  asio::error_code dialErr = co_await dial(c, targetConn, *lease, head);
  if (dialErr == asio::error::connection_refused) {
    lease->Ended(lease::TargetEnd::Gone);
    lease.reset();
    task.Waiting("asking for host forward");
    std::optional<lease::TargetLease> again = co_await c.qemuFunc(net::Proto::Tcp, targetPort, nullptr);
    lease = std::move(again);
    if (lease) {
      task.Waiting("dialing target");
      dialled = leaseEndpoint(*lease);
      dialErr = co_await dial(c, targetConn, *lease, head);
    }
  }
  if (dialErr) {
    c.logger.Error("fail to dial target", {log::String("port", c.localPort),
                                           log::String("target", net::EndpointText(dialled)),
                                           log::Err(runtime::ErrorFrom(dialErr))});
    lease.reset();
  }
  co_return dialled;
}

// Reads the header, has the port forwarded and dials it; logs every failure. A coroutine of its own
// so that its frame is freed before the relay, which may be held for hours, starts.
asio::awaitable<std::optional<Target>> openTarget(const TcpForwarder::Context& c, tcp::socket& localConn,
                                                  const tcp::endpoint& remote, runtime::LiveTask& task) {
  std::optional<ClientHead> head = co_await readTargetPort(c, localConn, remote, task);
  if (!head) co_return std::nullopt;
  const int targetPort = head->port;
  // Counted from here, before the monitor is asked: a client over the cap costs no rule.
  ClientCounts::Slot place = c.relays->Take(remote.address());
  if (!place.Admitted()) {
    runtime::GlobalCounters().clientsOverLiveCap.fetch_add(1, std::memory_order_relaxed);
    if (c.logger.Enabled(log::Level::Debug)) {
      c.logger.Debug("too many live relays", {log::String("remote", net::EndpointText(remote))});
    }
    co_return std::nullopt;
  }

  task.Waiting("asking for host forward");
  lease::Requester asker;
  asker.client = CountedAddress(remote.address());
  asker.present = [fd = localConn.native_handle()] { return lease::PresenceOf(fd); };
  std::optional<lease::TargetLease> lease = co_await c.qemuFunc(net::Proto::Tcp, targetPort, std::move(asker));
  if (targetPort == c.servicePort) {
    c.logger.Error("target is forward service");
    co_return std::nullopt;
  }
  // Only ports forwarded into the guest: anything else on the loopback address belongs to the host.
  if (!lease) {
    c.logger.Error("target is not forwarded into the guest", {log::String("target", net::LoopbackText(targetPort))});
    co_return std::nullopt;
  }

  tcp::socket targetConn(localConn.get_executor());
  const tcp::endpoint targetAddr = co_await dialForward(c, targetConn, lease, targetPort, *head, task);
  if (!lease) co_return std::nullopt;
  applySettings(targetConn);
  std::optional<Target> target(
      Target{std::move(targetConn), std::move(*lease), targetAddr, std::move(place), targetPort, std::move(*head)});
  co_return target;
}

// The guest refused the port when QEMU's side closed before it sent anything while the client
// still had its say: the rule then serves nobody. QEMU resets a refused connection whose bytes it
// never read, so a clean close after the client's bytes went in is a guest service that read them
// and closed (as some do on input they cannot parse): it says nothing of the port.
lease::TargetEnd targetEnd(const relay::Trace& trace) {
  if (trace.c2Sent) return lease::TargetEnd::Answered;
  if (!trace.c2EndedFirst) return lease::TargetEnd::Unknown;
  if (trace.c1SentFirst && !trace.c2ToC1Err) return lease::TargetEnd::Unknown;
  return lease::TargetEnd::Unanswered;
}

// The relay between the client and the target. Not a coroutine: what it makes for the relay is
// gone before the caller waits, instead of taking room in its frame for the relay's life.
asio::awaitable<runtime::MaybeError> relayTo(tcp::socket& client, Target& target, relay::Trace& trace) {
  // The relay takes the head in at once; the room the header read made for it is not kept either.
  target.head.rest.shrink_to_fit();
  return relay::ForwardConn(relay::TCPBufSize, client, target.conn, &trace,
                            relay::Head{target.head.rest, target.head.more, target.head.sent});
}

// A connection's live-task details, made when a dump asks: the client, then the client and the
// address dialled for it.
std::string remoteDetail(const void* remote) { return net::EndpointText(*static_cast<const tcp::endpoint*>(remote)); }

struct RelayEnds {
  const tcp::endpoint* remote;
  const tcp::endpoint* target;
};

std::string relayDetail(const void* ends) {
  const auto* e = static_cast<const RelayEnds*>(ends);
  return net::EndpointText(*e->remote) + " -> " + net::EndpointText(*e->target);
}

asio::awaitable<void> handleConnection(std::shared_ptr<const TcpForwarder::Context> context, tcp::socket localConn,
                                       tcp::endpoint remote) {
  const TcpForwarder::Context& c = *context;
  RelayEnds ends{&remote, nullptr};  // before the task: a dump may read it while the task lives
  runtime::LiveTask task("tcp connection", &remoteDetail, &remote);
  const auto accepted = std::chrono::steady_clock::now();
  if (!c.acceptedHaveSettings) applySettings(localConn);
  std::optional<Target> target = co_await openTarget(c, localConn, remote, task);
  if (!target) co_return;
  ends.target = &target->addr;
  task.SetDetail(&relayDetail, &ends);

  if (c.logger.Enabled(log::Level::Debug)) {
    c.logger.Debug("start forward packet",
                   {log::String("original", localText(localConn)), log::String("target", remoteText(target->conn))});
  }
  task.Waiting("relaying");
  relay::Trace trace;
  auto err = co_await relayTo(localConn, *target, trace);
  target->lease.Ended(targetEnd(trace));
  if (access_log::Enabled()) {
    access_log::ConnectionEnded(
        access_log::RelayRecord(net::EndpointText(remote), target->guestPort, net::EndpointText(target->addr), trace,
                                accepted));
  }
  if (err) c.logger.Error("error when forward connection", {log::Err(*err)});
}

asio::error_code bindAndListen(tcp::acceptor& listener, const tcp::endpoint& addr) {
  asio::error_code err;
  listener.set_option(tcp::acceptor::reuse_address(true), err);
  if (!err) listener.bind(addr, err);
  if (!err) listener.listen(asio::socket_base::max_listen_connections, err);
  return err;
}

// The wildcard address, IPv6 with IPv4 clients too where the system has IPv6, else IPv4 only.
runtime::Result<tcp::acceptor> listenWildcard(asio::any_io_executor ex, unsigned short port) {
  asio::error_code err;
  tcp::acceptor listener(ex);
  listener.open(tcp::v6(), err);
  if (!err) listener.set_option(asio::ip::v6_only(false), err);
  const bool dualStack = !err;
  if (dualStack) {
    err = bindAndListen(listener, tcp::endpoint(tcp::v6(), port));
    if (!err) return listener;
    if (err.value() != EADDRNOTAVAIL) return std::unexpected(runtime::ErrorFrom(err));
  }
  asio::error_code ignored;
  listener.close(ignored);
  listener.open(tcp::v4(), err);
  if (!err) err = bindAndListen(listener, tcp::endpoint(tcp::v4(), port));
  if (!err) return listener;
  return std::unexpected(runtime::ErrorFrom(err));
}

}  // namespace

TcpForwarder::TcpForwarder(asio::any_io_executor ex, tcp::acceptor listener, std::shared_ptr<const Context> context,
                           int port)
    : ForwarderBase(ex, "tcp", port), listener(std::move(listener)), acceptPause(ex), context(std::move(context)) {}

asio::awaitable<void> TcpForwarder::serve() {
  log::Logger& logger = context->logger;
  if (!listener.is_open()) {
    logger.Error("tcp forward service not initialized");
    co_return;
  }
  logger.Info("start accepting request");
  runtime::LiveTask task("tcp accept loop", localPort());
  auto ex = listener.get_executor();
  std::chrono::milliseconds pause{0};
  for (;;) {
    task.Waiting("accepting");
    tcp::endpoint remote;
    auto [err, conn] = co_await net::AsyncAcceptOwned(listener, remote, runtime::AsTuple);
    if (err) {
      if (!on()) {
        logger.Info("accept filed due to forward service closed");
        co_return;
      }
      logger.Error("accept failed", {log::Err(runtime::ErrorFrom(err))});
      if (!exhausted(err)) continue;
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      task.Waiting("pausing after failed accept");
      acceptPause.expires_after(pause);
      co_await acceptPause.async_wait(runtime::AsTuple);  // Stop cancels it
      continue;
    }
    pause = std::chrono::milliseconds{0};
    if (logger.Enabled(log::Level::Debug)) {
      logger.Debug("accept request",
                   {log::String("local", localText(conn)), log::String("remote", net::EndpointText(remote))});
    }
    tasks::StartTask(ex, handleConnection(context, std::move(conn), remote), "tcp connection",
                       tasks::TaskOwner::Client(logger));
  }
}

void TcpForwarder::closeListener() {
  asio::error_code ignored;
  listener.close(ignored);
  acceptPause.cancel();
}

struct TcpBounds {
  std::shared_ptr<HeaderWatch> headers;
  std::shared_ptr<forward::LoopbackDialer> dialer;
  std::shared_ptr<ClientCounts> relays;
};

std::shared_ptr<TcpBounds> NewTcpBounds(asio::any_io_executor ex, HeaderLimits headerLimits, ClientCaps relayCaps) {
  return std::make_shared<TcpBounds>(TcpBounds{std::make_shared<HeaderWatch>(ex, headerLimits),
                                               std::make_shared<forward::LoopbackDialer>(ex),
                                               ClientCounts::Create(relayCaps)});
}

runtime::Result<std::unique_ptr<Forwarder>> NewTCPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level, HeaderLimits headerLimits,
                                                            ClientCaps relayCaps, std::optional<asio::ip::address> addr) {
  auto bounds = NewTcpBounds(ex, headerLimits, relayCaps);
  return NewTCPForwarder(std::move(ex), std::move(qemuFunc), port, level, std::move(bounds), addr);
}

runtime::Result<std::unique_ptr<Forwarder>> NewTCPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level,
                                                            std::shared_ptr<TcpBounds> bounds,
                                                            std::optional<asio::ip::address> addr) {
  log::Logger& logger = log::GetLogger("tcp-forwarder", level);
  auto listener = addr ? net::ListenTcpOn(ex, *addr, static_cast<unsigned short>(port))
                       : listenWildcard(ex, static_cast<unsigned short>(port));
  if (!listener) return std::unexpected(listener.error());
  asio::error_code ignored;
  logger.Info("start listening", {log::String("addr", net::EndpointText(listener->local_endpoint(ignored)))});
  // Linux copies these settings from the listener to every socket it accepts: five calls fewer per client.
  const bool acceptedHaveSettings = !net::ApplyTcpSettings(listener->native_handle());
  const std::string localPort = std::to_string(port);
  auto context = std::make_shared<const TcpForwarder::Context>(
      TcpForwarder::Context{std::move(qemuFunc), logger, localPort,
                            port, acceptedHaveSettings, bounds->headers, bounds->dialer, bounds->relays});
  return std::make_unique<TcpForwarder>(ex, std::move(*listener), std::move(context), port);
}

}  // namespace ondavel::forward
