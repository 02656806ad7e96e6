/*
 * Receives client datagrams on the service port and hands each to the flow mapped to its source
 * port, or to a queue when there is none yet. NewUDPForwarder binds the socket and builds the
 * State; serve then runs receiveLoop on it, which starts the sweeper and reads until the listener
 * fails or is closed. The loop, the sweeper and the flows' reply pumps share that State and its
 * map of flows. A flow is ended by closing its socket, and its pump then does the rest of the
 * clean-up.
 */
#include "forward/udp.hpp"

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "forward/client_datagrams.hpp"
#include "forward/udp_state.hpp"
#include "net/address.hpp"
#include "net/listen_on.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/counters.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::forward {

namespace {

using asio::ip::udp;

std::string boundText(const udp::socket& sock) {
  std::error_code ignored;
  return net::EndpointText(sock.local_endpoint(ignored));
}

}  // namespace

std::shared_ptr<UdpBounds> NewUdpBounds(UdpLimits limits) { return std::make_shared<UdpBounds>(limits); }

// Members are initialised in the order the struct declares them, not the order written here:
// listener must come before localAddr and sweepTimer, which read it, and bounds after the members
// that read shared, since it moves shared away.
UdpFrowarder::State::State(udp::socket l, int port, lease::QemuHostForwardFunc f, log::Logger& lg,
                         std::shared_ptr<UdpBounds> shared, RuleListensAt rules)
    : servicePort(port),
      localPort(std::to_string(port)),
      listener(std::move(l)),
      localAddr(boundText(listener)),
      qemuFunc(std::move(f)),
      logger(lg),
      timeout(shared->timeout),
      pool(shared->pool),
      flowPlaces(shared->flows),
      newPortPlaces(shared->newPorts),
      bounds(std::move(shared)),
      sweepTimer(listener.get_executor()),
      guard(std::move(rules), lg) {}

void UdpFrowarder::State::countDrop(std::size_t n) {
  runtime::GlobalCounters().droppedDatagrams.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

// Truncated datagrams count in both counters, so the truncated figure is a part of the dropped
// one. The reply pump passes a whole batch's count as n and gets a single log line for it.
void UdpFrowarder::State::dropTruncated(log::Logger& logger, const udp::endpoint& from, std::size_t n) {
  countDrop(n);
  runtime::GlobalCounters().truncatedDatagrams.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  if (logger.Enabled(log::Level::Debug)) {
    logger.Debug("truncated datagram dropped", {log::String("remote", net::EndpointText(from))});
  }
}

WaitingDatagrams UdpFrowarder::State::newPortQueue() { return WaitingDatagrams(NewPortQueueBytes, NewPortQueueDatagrams); }

// Compares the flow itself, not just its port: once a flow has left the map, a newer one may hold
// the same port, and the old one's end must not erase or refresh it.
bool UdpFrowarder::State::maps(const std::shared_ptr<connection>& flow) const {
  auto it = connections.find(flow->port);
  return it != connections.end() && it->second == flow;
}

UdpFrowarder::UdpFrowarder(asio::any_io_executor ex, int port, std::shared_ptr<State> state)
    : ForwarderBase(std::move(ex), "udp", port), state_(std::move(state)) {}

// The tasks hold the state; they end through Stop, not through the destructor.
UdpFrowarder::~UdpFrowarder() = default;

asio::awaitable<void> UdpFrowarder::serve() { co_await State::receiveLoop(state_); }

void UdpFrowarder::closeListener() {
  State& s = *state_;
  std::error_code ignored;
  // Closing the socket makes the receive loop's pending wait fail, which is what ends that loop.
  s.listener.close(ignored);
  // Each flow's pump sees its socket closed, removes the flow and says so.
  for (auto& [port, flow] : s.connections) flow->close();
  // Without the cancel the sweeper would sleep out its period, 300 seconds by default, and keep
  // the state alive until then.
  s.sweepTimer.cancel();
}

asio::awaitable<void> UdpFrowarder::State::receiveLoop(std::shared_ptr<State> s) {
  runtime::LiveTask task("udp receive loop", s->localAddr);
  auto ex = s->listener.get_executor();
  // Set before the sweeper starts, because its loop tests this flag and would end at once if it
  // were still false.
  s->serving = true;
  s->logger.Info("start reading request");
  tasks::StartTask(ex, udpConnectionGC(s), "udp sweeper", tasks::TaskOwner::Service(s->logger));
  const std::string service = net::LoopbackText(s->servicePort);
  std::error_code failure;
  ClientDatagrams incoming;
  while (!failure) {
    // Each turn either fetches more datagrams or handles one already fetched, so the socket is
    // read again only when the earlier ones are used up.
    if (!incoming.Queued()) {
      if (!incoming.Prepare(*s->pool, ReplyBuffersKept)) {
        failure = co_await s->dropWhileFull(task);
        continue;
      }
      task.Waiting("datagram");
      failure = co_await incoming.Read(s->listener);
      continue;
    }
    auto [data, size, sender, local, truncated] = incoming.Next();
    if (truncated) {
      dropTruncated(s->logger, sender);
      continue;
    }
    // Checked ahead of the lookup, so a refused sender can neither use a flow nor have one opened.
    if (s->guard.Refuses(sender)) continue;
    if (s->logger.Enabled(log::Level::Debug)) {
      s->logger.Debug("start forward packet", {log::PacketFlow(service, net::EndpointText(sender))});
    }
    if (auto it = s->connections.find(sender.port()); it != s->connections.end()) {
      if (s->forwardInPlace(it->second, data, size)) continue;
      // The buffer moves into the task and stays taken until the send ends. A later datagram may
      // overtake this one, which UDP permits.
      tasks::StartTask(ex, sendWhenRoom(s, it->second, std::move(data), size), "udp datagram",
                         tasks::TaskOwner::Client(s->logger));
    } else {
      // Passes a view rather than the buffer: what waits for a rule is a copy, so a slow rule does
      // not tie up the pool.
      s->queueForNewPort(sender, local, data.First(size));
    }
  }
  s->serving = false;
  // The loop ends only with an error set, so this line is logged on an ordinary stop too, when the
  // listener was closed.
  s->logger.Error("failed to read from udp connection", {log::Err(runtime::ErrorFrom(failure))});
}

// Every buffer is out: the next datagram is dropped unless one came back meanwhile.
asio::awaitable<std::error_code> UdpFrowarder::State::dropWhileFull(runtime::LiveTask& task) {
  task.Waiting("datagram while full");
  auto [ec] = co_await listener.async_wait(udp::socket::wait_read, runtime::AsTuple);
  // Client datagrams may take 1024 - 256 = 768 buffers. With 767 out the loop goes back to read
  // normally; with 768 out the datagram is dropped below.
  if (!ec && pool->Out() + ReplyBuffersKept < MaxDatagramsInFlight) co_return std::error_code();
  if (!ec) ec = dropOne(listener);
  // A wake-up that finds nothing queued is no failure; passing would_block on would end the
  // receive loop.
  co_return ec == asio::error::would_block ? std::error_code() : ec;
}

// Reads one queued datagram and drops it; would_block when none was queued.
std::error_code UdpFrowarder::State::dropOne(udp::socket& sock) {
  std::error_code ec;
  // The socket must be non-blocking, or an empty queue would stall the whole loop. One receive
  // takes the entire datagram off the queue, even if scratch holds only part of it.
  sock.receive(asio::buffer(scratch), 0, ec);
  if (!ec) countDrop();
  return ec;
}

// A datagram for a flow that exists goes out from the receive loop: starting a task costs a trip
// through the loop per datagram. True when the datagram is done with; false when the flow's socket
// is full. (The service's own port never has a flow: it is refused before it waits for a rule.)
bool UdpFrowarder::State::forwardInPlace(const std::shared_ptr<connection>& flow, const DatagramBuffer& data,
                                         std::size_t size) {
  std::error_code ec = flow->trySend(data.First(size));
  if (ec == asio::error::would_block) return false;
  // Errors other than a full socket come here as well: the datagram is counted as dropped and
  // logged, and the flow still counts as active.
  sentToTarget(flow, ec, size);
  return true;
}

// A live flow's datagram that found its socket full waits for room in a task of its own.
asio::awaitable<void> UdpFrowarder::State::sendWhenRoom(std::shared_ptr<State> s, std::shared_ptr<connection> flow,
                                                        DatagramBuffer data, std::size_t size) {
  runtime::LiveTask task("udp datagram", net::EndpointText(flow->client));
  task.Waiting("send to target");
  // The coroutine's own copies of the pointers and the buffer keep state, flow and data alive
  // while the send waits.
  s->sentToTarget(flow, co_await flow->send(data.First(size)), size);
}

asio::awaitable<void> UdpFrowarder::State::udpConnectionGC(std::shared_ptr<State> s) {
  runtime::LiveTask task("udp sweeper", s->localAddr);
  while (s->serving) {
    task.Waiting("sweep timer");
    // The period equals the timeout, so an idle flow lasts between one and two timeouts. At 300
    // seconds, a flow last used at second 1 survives the sweep at 300 (idle 299) and goes at 600.
    s->sweepTimer.expires_after(s->timeout);
    auto [ec] = co_await s->sweepTimer.async_wait(runtime::AsTuple);
    if (ec) break;  // cancelled by Stop
    s->sweep();
  }
}

// Closes the flows idle for longer than the timeout; their pumps end and say so.
void UdpFrowarder::State::sweep() {
  const auto idleSince = Clock::now() - timeout;
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->second->lastActive < idleSince) {
      // Set before the close, since the pump reads it when it ends the flow, to report an idle end
      // to the lease and the access log.
      it->second->swept = true;
      it->second->close();
      // Erasing here frees the port for a new flow at once; the pump's later clean-up finds the
      // flow unmapped and leaves the map alone.
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

runtime::Result<std::unique_ptr<Forwarder>> NewUDPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level,
                                                            std::shared_ptr<UdpBounds> bounds,
                                                            std::optional<asio::ip::address> addr,
                                                            RuleListensAt ruleListensAt) {
  log::Logger& logger = log::GetLogger("udp-forwarder", level);
  // Must precede the cast below, which would turn 65536 into 0 and let the system choose a port.
  if (port < 0 || port > 65535) return std::unexpected(runtime::Error{"invalid port " + std::to_string(port)});
  auto bound = net::BindUdpOn(ex, addr.value_or(asio::ip::address_v4::any()), static_cast<unsigned short>(port));
  if (!bound) return std::unexpected(bound.error());
  udp::socket listener = std::move(*bound);
  std::error_code ec;
  // Lets the loop read and drop a datagram when every buffer is out.
  if (!ec) listener.non_blocking(true, ec);
  if (!ec) ec = net::ReportDestinations(listener);
  udp::endpoint local;
  if (!ec) local = listener.local_endpoint(ec);
  if (ec) return std::unexpected(runtime::ErrorFrom(ec));
  logger.Info("start listening", {log::String("addr", net::EndpointText(local))});
  auto state = std::make_shared<UdpFrowarder::State>(std::move(listener), port, std::move(qemuFunc), logger, bounds,
                                                     std::move(ruleListensAt));
  // Joining the shared list is what lets a flow of this listener give way to one of another
  // listener with the same bounds.
  bounds->members.push_back(state);
  return std::make_unique<UdpFrowarder>(std::move(ex), port, std::move(state));
}

runtime::Result<std::unique_ptr<Forwarder>> NewUDPForwarder(asio::any_io_executor ex, lease::QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level, UdpLimits limits,
                                                            std::optional<asio::ip::address> addr,
                                                            RuleListensAt ruleListensAt) {
  return NewUDPForwarder(std::move(ex), std::move(qemuFunc), port, level, NewUdpBounds(limits), addr,
                         std::move(ruleListensAt));
}

}  // namespace ondavel::forward
