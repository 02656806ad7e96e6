#include "forward/udp.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "forward/datagram_pool.hpp"
#include "log/logger.hpp"
#include "net/address.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::forward {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string loopbackText(int port) { return "127.0.0.1:" + std::to_string(port); }

void countDrop() { runtime::GlobalCounters().droppedDatagrams.fetch_add(1, std::memory_order_relaxed); }

// A socket on 127.0.0.1 at a port of the system's choosing, connected to the target. UDP needs no
// handshake, so this completes at once and the socket is usable when returned.
runtime::Result<udp::socket> dial(const asio::any_io_executor& ex, const udp::endpoint& target) {
  udp::socket sock(ex);
  std::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) sock.connect(target, ec);
  // Replies are read only once the socket is readable, and must never block the loop.
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return std::unexpected(runtime::ErrorFrom(ec));
  return sock;
}

}  // namespace

struct UdpFrowarder::State {
  struct connection {
    asio::ip::udp::socket udp;
    std::string local;  // the socket's own address, for the send-failure line
    Clock::time_point lastActive;
    TargetLease lease;    // the guest port's forward, held while the flow lives
    std::string target;   // the address dialled
    bool swept = false;   // closed for idleness
  };

  State(udp::socket l, int port, QemuHostForwardFunc f, log::Logger& lg, Clock::duration t)
      : servicePort(port),
        localPort(std::to_string(port)),
        listener(std::move(l)),
        qemuFunc(std::move(f)),
        logger(lg),
        timeout(t),
        pool(DatagramPool::Create(MaxDatagramsInFlight)),
        sweepTimer(listener.get_executor()) {}

  static asio::awaitable<void> receiveLoop(std::shared_ptr<State> s);
  static asio::awaitable<void> handleConnection(std::shared_ptr<State> s, udp::endpoint addr, DatagramBuffer data,
                                                std::size_t size);
  static asio::awaitable<void> replyPump(std::shared_ptr<State> s, std::shared_ptr<connection> flow,
                                         udp::endpoint addr, std::string key);
  static asio::awaitable<void> udpConnectionGC(std::shared_ptr<State> s);

  bool forwardToFlow(const std::shared_ptr<connection>& flow, const std::string& key, const DatagramBuffer& data,
                     std::size_t size);
  void sendFailed(const connection& flow, const std::error_code& ec);
  asio::awaitable<std::error_code> sendReplies(connection& flow, const udp::endpoint& addr, const std::string& key,
                                               runtime::LiveTask& task);
  std::error_code dropOne(udp::socket& sock);
  void notForwarded(const std::string& key);
  static Revoke revoker(const std::shared_ptr<State>& s, std::shared_ptr<std::weak_ptr<connection>> slot,
                        std::string key);
  bool maps(const std::string& key, const std::shared_ptr<connection>& flow) const {
    auto it = connections.find(key);
    return it != connections.end() && it->second == flow;
  }

  const int servicePort;
  const std::string localPort;
  udp::socket listener;
  QemuHostForwardFunc qemuFunc;
  log::Logger& logger;
  const Clock::duration timeout;
  // Keyed by the target's address text. Everything runs on one thread and no change to the table
  // spans a suspension, so lookups and changes need no lock.
  std::unordered_map<std::string, std::shared_ptr<connection>> connections;
  std::shared_ptr<DatagramPool> pool;
  asio::steady_timer sweepTimer;
  bool serving = false;
  std::byte scratch[1];  // dropped datagrams are read into it and forgotten
};

UdpFrowarder::UdpFrowarder(asio::any_io_executor ex, int port, std::shared_ptr<State> state)
    : ForwarderBase(std::move(ex), "udp", port), state_(std::move(state)) {}

// The tasks hold the state; they end through Stop, not through the destructor.
UdpFrowarder::~UdpFrowarder() = default;

asio::awaitable<void> UdpFrowarder::serve() { co_await State::receiveLoop(state_); }

void UdpFrowarder::closeListener() {
  State& s = *state_;
  std::error_code ignored;
  s.listener.close(ignored);
  // Each flow's pump sees its socket closed, removes the flow and says so.
  for (auto& [key, flow] : s.connections) flow->udp.close(ignored);
  s.sweepTimer.cancel();
}

// Reads one queued datagram and drops it; would_block when none was queued.
std::error_code UdpFrowarder::State::dropOne(udp::socket& sock) {
  std::error_code ec;
  sock.receive(asio::buffer(scratch), 0, ec);
  if (!ec) countDrop();
  return ec;
}

asio::awaitable<void> UdpFrowarder::State::receiveLoop(std::shared_ptr<State> s) {
  runtime::LiveTask task("udp receive loop", "0.0.0.0:" + s->localPort);
  auto ex = s->listener.get_executor();
  s->serving = true;
  s->logger.Info("start reading request");
  asio::co_spawn(ex, udpConnectionGC(s), asio::detached);
  const std::string service = "127.0.0.1:" + s->localPort;
  std::error_code failure;
  for (;;) {
    DatagramBuffer data = s->pool->Take();
    if (!data) {
      // Every buffer is out: the next datagram is dropped unless one came back meanwhile.
      task.Waiting("datagram while full");
      auto [ec] = co_await s->listener.async_wait(udp::socket::wait_read, asTuple);
      if (!ec && s->pool->Available()) continue;
      if (!ec) ec = s->dropOne(s->listener);
      if (ec && ec != asio::error::would_block) {
        failure = ec;
        break;
      }
      continue;
    }
    udp::endpoint sender;
    task.Waiting("datagram");
    auto [ec, size] = co_await s->listener.async_receive_from(data.Whole(), sender, asTuple);
    if (ec) {
      failure = ec;
      break;
    }
    if (s->logger.Enabled(log::Level::Debug)) {
      s->logger.Debug("start forward packet", {log::PacketFlow(service, net::EndpointText(sender))});
    }
    // A datagram for a flow that exists goes out from here: starting a task costs a trip through
    // the loop per datagram. A live flow holds its port's forward. A new flow, or a flow whose
    // socket is full, gets a task of its own.
    const int port = sender.port();
    if (port != s->servicePort) {
      const std::string key = loopbackText(port);
      if (auto it = s->connections.find(key); it != s->connections.end() && s->forwardToFlow(it->second, key, data, size)) {
        continue;
      }
    }
    asio::co_spawn(ex, handleConnection(s, sender, std::move(data), size), asio::detached);
  }
  s->serving = false;
  s->logger.Error("failed to read from udp connection", {log::Err(runtime::ErrorFrom(failure))});
}

asio::awaitable<void> UdpFrowarder::State::handleConnection(std::shared_ptr<State> s, udp::endpoint addr,
                                                            DatagramBuffer data, std::size_t size) {
  std::optional<runtime::LiveTask> task(std::in_place, "udp datagram", net::EndpointText(addr));
  const int port = addr.port();
  if (port == s->servicePort) {
    countDrop();
    s->logger.Error("target is forward services");
    co_return;
  }
  const std::string key = loopbackText(port);

  // Only a port that reaches the guest may be sent to: anything else on the host's loopback is
  // not for outside senders.
  if (auto it = s->connections.find(key); it != s->connections.end()) {
    auto flow = it->second;
    task->Waiting("send to target");
    auto [ec, sent] = co_await flow->udp.async_send(data.First(size), asTuple);
    if (ec) s->sendFailed(*flow, ec);
    if (s->maps(key, flow)) flow->lastActive = Clock::now();
    co_return;
  }

  task->Waiting("host forward");
  // The flow is made below without a suspension in between, so the slot is filled before the
  // registry could ever take the forward back.
  auto slot = std::make_shared<std::weak_ptr<connection>>();
  std::optional<TargetLease> lease = co_await s->qemuFunc(net::Proto::Udp, port, revoker(s, slot, key));
  if (!lease) {
    s->notForwarded(key);
    co_return;
  }
  // Another datagram of the port may have made the flow meanwhile.
  if (auto it = s->connections.find(key); it != s->connections.end()) {
    if (!s->forwardToFlow(it->second, key, data, size)) countDrop();
    co_return;
  }

  const std::string target = loopbackText(lease->HostPort());
  if (s->logger.Enabled(log::Level::Debug)) s->logger.Debug("dailing udp", {log::String("addr", target)});
  auto dialed = dial(s->listener.get_executor(),
                     udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(lease->HostPort())));
  if (!dialed) {
    countDrop();
    s->logger.Error("fail to dial target",
                    {log::String("port", s->localPort), log::String("target", target), log::Err(dialed.error())});
    co_return;
  }
  std::error_code ec;
  auto local = dialed->local_endpoint(ec);
  if (s->logger.Enabled(log::Level::Debug)) {
    s->logger.Debug("dail target successfully", {log::String("addr", net::EndpointText(dialed->remote_endpoint(ec)))});
  }
  // Published with a connected socket, and nothing suspends between the lookup above and here, so
  // no other datagram can have made a flow for the key meanwhile nor find one not yet usable.
  auto flow = std::make_shared<connection>(
      connection{std::move(*dialed), net::EndpointText(local), Clock::now(), std::move(*lease), target});
  s->connections.emplace(key, flow);
  *slot = flow;
  runtime::GlobalCounters().udpFlows.fetch_add(1, std::memory_order_relaxed);

  task->Waiting("send first datagram");
  auto [sendErr, sent] = co_await flow->udp.async_send(data.First(size), asTuple);
  if (sendErr) {
    countDrop();
    s->logger.Error("error when sending initial packet",
                    {log::String("local", s->localPort), log::String("target", target),
                     log::Err(runtime::ErrorFrom(sendErr))});
  }
  // The datagram is done with; this task goes on as the flow's reply pump.
  data.Release();
  task.reset();
  co_await replyPump(std::move(s), std::move(flow), addr, key);
}

// Sends the datagram on the flow's socket if it takes it at once; false when it is full.
bool UdpFrowarder::State::forwardToFlow(const std::shared_ptr<connection>& flow, const std::string& key,
                                        const DatagramBuffer& data, std::size_t size) {
  std::error_code ec;
  flow->udp.send(data.First(size), 0, ec);
  if (ec == asio::error::would_block) return false;
  if (ec) sendFailed(*flow, ec);
  if (maps(key, flow)) flow->lastActive = Clock::now();
  return true;
}

// Closes the flow when the registry takes its forward back: nothing may be sent to that host port
// any more. Its pump then ends and says so.
Revoke UdpFrowarder::State::revoker(const std::shared_ptr<State>& s,
                                    std::shared_ptr<std::weak_ptr<connection>> slot, std::string key) {
  return [weak = std::weak_ptr<State>(s), slot = std::move(slot), key = std::move(key)] {
    auto state = weak.lock();
    auto flow = slot->lock();
    if (!state || !flow) return;
    if (state->maps(key, flow)) state->connections.erase(key);
    std::error_code ignored;
    flow->udp.close(ignored);
  };
}

void UdpFrowarder::State::notForwarded(const std::string& key) {
  countDrop();
  logger.Error("target is not forwarded into the guest", {log::String("target", key)});
}

void UdpFrowarder::State::sendFailed(const connection& flow, const std::error_code& ec) {
  countDrop();
  logger.Error("error sending packat to dst", {log::Err(runtime::ErrorFrom(ec)), log::String("addr", flow.local)});
}

asio::awaitable<void> UdpFrowarder::State::replyPump(std::shared_ptr<State> s, std::shared_ptr<connection> flow,
                                                     udp::endpoint addr, std::string key) {
  runtime::LiveTask task("udp flow", net::EndpointText(addr) + " -> " + flow->target);
  std::error_code failure;
  while (!failure) {
    // A reply takes a buffer only once it is there, so an idle flow holds none.
    task.Waiting("reply");
    auto [ec] = co_await flow->udp.async_wait(udp::socket::wait_read, asTuple);
    if (ec) {
      failure = ec;
    } else {
      failure = co_await s->sendReplies(*flow, addr, key, task);
    }
  }
  if (s->maps(key, flow)) s->connections.erase(key);
  std::error_code ignored;
  flow->udp.close(ignored);
  runtime::GlobalCounters().udpFlows.fetch_sub(1, std::memory_order_relaxed);
  // Nothing listens on a forwarded port when QEMU has gone away or restarted without the rule.
  if (failure == asio::error::connection_refused) flow->lease.Ended(TargetEnd::Gone);
  // A flow swept before any reply came had nobody at the guest's port.
  if (flow->swept) flow->lease.Ended(TargetEnd::Unanswered);
  s->logger.Error("abnormal read, closing", {log::Err(runtime::ErrorFrom(failure)), log::String("addr", flow->target)});
  // The forward is given back now, not when the last reference to the flow goes.
  flow->lease = TargetLease(0, nullptr);
}

// Sends the replies queued on the flow to the client; returns the flow's failure, none when the
// queue is empty.
asio::awaitable<std::error_code> UdpFrowarder::State::sendReplies(connection& flow, const udp::endpoint& addr,
                                                                  const std::string& key, runtime::LiveTask& task) {
  for (;;) {
    DatagramBuffer reply = pool->Take();
    if (!reply) {
      // Back to waiting after each drop, so a flooding target cannot hold the loop.
      std::error_code ec = dropOne(flow.udp);
      co_return ec == asio::error::would_block ? std::error_code() : ec;
    }
    std::error_code ec;
    std::size_t size = flow.udp.receive(reply.Whole(), 0, ec);
    if (ec == asio::error::would_block) co_return std::error_code();
    if (ec) co_return ec;
    flow.lease.Answered();
    // Sent directly: the listener seldom is full, and Asio's send would cost a trip through the loop.
    std::error_code sendErr;
    listener.send_to(reply.First(size), addr, 0, sendErr);
    if (sendErr == asio::error::would_block) {
      task.Waiting("send to client");
      std::tie(sendErr, std::ignore) = co_await listener.async_send_to(reply.First(size), addr, asTuple);
    }
    if (sendErr) {
      countDrop();
      logger.Error("error sending packet to original",
                   {log::Err(runtime::ErrorFrom(sendErr)), log::String("addr", key)});
    }
  }
}

asio::awaitable<void> UdpFrowarder::State::udpConnectionGC(std::shared_ptr<State> s) {
  runtime::LiveTask task("udp sweeper", "0.0.0.0:" + s->localPort);
  while (s->serving) {
    task.Waiting("sweep timer");
    s->sweepTimer.expires_after(s->timeout);
    auto [ec] = co_await s->sweepTimer.async_wait(asTuple);
    if (ec) break;  // cancelled by Stop
    const auto idleSince = Clock::now() - s->timeout;
    for (auto it = s->connections.begin(); it != s->connections.end();) {
      if (it->second->lastActive < idleSince) {
        std::error_code ignored;
        it->second->swept = true;
        it->second->udp.close(ignored);  // its pump ends and says so
        it = s->connections.erase(it);
      } else {
        ++it;
      }
    }
  }
}

runtime::Result<std::unique_ptr<Forwarder>> NewUDPForwarder(asio::any_io_executor ex, QemuHostForwardFunc qemuFunc,
                                                            int port, log::Level level,
                                                            std::chrono::steady_clock::duration timeout) {
  log::Logger& logger = log::GetLogger("udp-forwarder", level);
  if (port < 0 || port > 65535) return std::unexpected(runtime::Error{"invalid port " + std::to_string(port)});
  udp::socket listener(ex);
  std::error_code ec;
  listener.open(udp::v4(), ec);
  if (!ec) listener.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
  // Lets the loop read and drop a datagram when every buffer is out.
  if (!ec) listener.non_blocking(true, ec);
  udp::endpoint local;
  if (!ec) local = listener.local_endpoint(ec);
  if (ec) return std::unexpected(runtime::ErrorFrom(ec));
  logger.Info("start listening", {log::String("addr", net::EndpointText(local))});
  auto state = std::make_shared<UdpFrowarder::State>(std::move(listener), port, std::move(qemuFunc), logger, timeout);
  return std::make_unique<UdpFrowarder>(std::move(ex), port, std::move(state));
}

}  // namespace ondavel::forward
