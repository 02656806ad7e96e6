#include "forward/udp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "access_log/ending.hpp"
#include "access_log/flow_tally.hpp"
#include "forward/client_datagrams.hpp"
#include "forward/datagram_pool.hpp"
#include "forward/rule_socket_guard.hpp"
#include "forward/waiting_datagrams.hpp"
#include "log/logger.hpp"
#include "net/address.hpp"
#include "net/datagram_wait.hpp"
#include "net/listen_on.hpp"
#include "net/reply_source.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::forward {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Replies one batch moves at most.
constexpr std::size_t kReplyBatch = 16;

// Up to kReplyBatch replies of one flow, read with one recvmmsg and sent on with one sendmmsg.
struct ReplyBatch {
  std::array<DatagramBuffer, kReplyBatch> replies;
  std::array<iovec, kReplyBatch> iov{};
  std::array<mmsghdr, kReplyBatch> msgs{};

  // Buffers for up to `want` replies (kept from an earlier round or taken from the pool); how many.
  std::size_t Prepare(DatagramPool& pool, std::size_t want) {
    std::size_t n = 0;
    for (; n < want && (replies[n] || (replies[n] = pool.Take())); ++n) {
      iov[n] = {replies[n].data(), UDPBufSize};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    return n;
  }

  // Reads up to n queued replies, each then addressed to `to` from `from`: how many were read
  // (`truncated` of them cut to their buffer and left out of the batch), or the error.
  std::expected<std::size_t, std::error_code> Receive(int fd, std::size_t n, const udp::endpoint& to,
                                                      const net::ReplySource& from, std::size_t& truncated) {
    const int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) return std::unexpected(runtime::LastErrnoCode());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      if (kept != i) {
        std::swap(replies[kept], replies[i]);
        msgs[kept].msg_len = msgs[i].msg_len;
      }
      iov[kept] = {replies[kept].data(), msgs[kept].msg_len};
      msgs[kept].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[kept].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      from.AttachTo(msgs[kept].msg_hdr);
      ++kept;
    }
    truncated = static_cast<std::size_t>(got) - kept;
    return static_cast<std::size_t>(got);
  }

  asio::const_buffer Reply(std::size_t i) const { return replies[i].First(msgs[i].msg_len); }
};

void countDrop(std::size_t n = 1) {
  runtime::GlobalCounters().droppedDatagrams.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

// A datagram larger than its buffer lost its end: dropped, never sent on cut.
void dropTruncated(log::Logger& logger, const udp::endpoint& from, std::size_t n = 1) {
  countDrop(n);
  runtime::GlobalCounters().truncatedDatagrams.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  if (logger.Enabled(log::Level::Debug)) {
    logger.Debug("truncated datagram dropped", {log::String("remote", net::EndpointText(from))});
  }
}

// A new port's datagrams while its rule is asked for, as copies: a waiting port holds no pool
// buffer, so the datagrams and replies of live flows never wait behind new ones.
WaitingDatagrams newPortQueue() { return WaitingDatagrams(NewPortQueueBytes, NewPortQueueDatagrams); }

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

std::string boundText(const udp::socket& sock) {
  std::error_code ignored;
  return net::EndpointText(sock.local_endpoint(ignored));
}

}  // namespace

struct UdpBounds {
  explicit UdpBounds(const UdpLimits& limits)
      : timeout(limits.timeout),
        pool(DatagramPool::Create(MaxDatagramsInFlight)),
        flows(ClientCounts::Create(limits.flows)),
        newPorts(ClientCounts::Create(limits.newPorts)) {}

  const Clock::duration timeout;
  std::shared_ptr<DatagramPool> pool;
  std::shared_ptr<ClientCounts> flows;
  std::shared_ptr<ClientCounts> newPorts;
  // Every forwarder sharing these bounds: room for a flow is made among all their flows.
  std::vector<std::weak_ptr<UdpFrowarder::State>> members;
};

std::shared_ptr<UdpBounds> NewUdpBounds(UdpLimits limits) { return std::make_shared<UdpBounds>(limits); }

struct UdpFrowarder::State : std::enable_shared_from_this<UdpFrowarder::State> {
  struct connection;
  // Filled with the flow once it is made, for the registry's way to take the forward back.
  using FlowSlot = std::shared_ptr<std::weak_ptr<connection>>;
  // Where a datagram goes: nowhere (dropped, and said so), to its flow, or to a new one (no flow)
  // on the forward of `lease`.
  struct Route {
    bool dropped = false;
    std::shared_ptr<connection> flow;
    std::optional<lease::TargetLease> lease;
    FlowSlot slot;
  };

  // A new port waiting for its rule: its queued datagrams and its place among the waiting.
  struct NewPort {
    WaitingDatagrams queue = newPortQueue();
    ClientCounts::Slot place;
  };
  // A flow that gives way to a new one, and the forwarder whose flow it is.
  struct Victim {
    State* owner = nullptr;
    std::shared_ptr<connection> flow;
  };

  State(udp::socket l, int port, lease::QemuHostForwardFunc f, log::Logger& lg, std::shared_ptr<UdpBounds> shared,
        RuleListensAt rules)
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

  static asio::awaitable<void> receiveLoop(std::shared_ptr<State> s);
  static asio::awaitable<void> sendWhenRoom(std::shared_ptr<State> s, std::shared_ptr<connection> flow,
                                            DatagramBuffer data, std::size_t size);
  static asio::awaitable<void> handleConnection(std::shared_ptr<State> s, udp::endpoint addr, net::ReplySource local);
  static asio::awaitable<void> replyPump(std::shared_ptr<State> s, std::shared_ptr<connection> flow);
  static asio::awaitable<void> udpConnectionGC(std::shared_ptr<State> s);

  asio::awaitable<Route> route(const udp::endpoint& sender, runtime::LiveTask& task);
  bool forwardInPlace(const std::shared_ptr<connection>& flow, const DatagramBuffer& data, std::size_t size);
  void queueForNewPort(const udp::endpoint& sender, const net::ReplySource& local, asio::const_buffer data);
  asio::awaitable<void> sendQueued(const std::shared_ptr<connection>& flow, WaitingDatagrams& queue, bool first,
                                   runtime::LiveTask& task);
  std::shared_ptr<connection> openFlow(const udp::endpoint& client, const net::ReplySource& local, Route& to);
  bool roomForFlow(const asio::ip::address& client) const;
  bool makeFlowRoom(const asio::ip::address& client);
  Victim givesWay(const asio::ip::address& client) const;
  Victim oldestUnanswered(const asio::ip::address* of) const;
  void evict(const std::shared_ptr<connection>& flow);
  static lease::Revoke revoker(std::weak_ptr<State> s, FlowSlot slot, int port);
  void sentToTarget(const std::shared_ptr<connection>& flow, const std::error_code& ec, std::size_t size);
  asio::awaitable<std::error_code> sendReplies(connection& flow, runtime::LiveTask& task);
  asio::awaitable<void> sendBatch(ReplyBatch& batch, std::size_t count, connection& flow, runtime::LiveTask& task);
  void closed(const std::shared_ptr<connection>& flow, const std::error_code& failure);
  void sweep();
  asio::awaitable<std::error_code> dropWhileFull(runtime::LiveTask& task);
  std::error_code dropOne(udp::socket& sock);
  bool maps(const std::shared_ptr<connection>& flow) const;

  const int servicePort;
  const std::string localPort;
  udp::socket listener;
  const std::string localAddr;  // the listener's own address, naming its tasks in the dump
  lease::QemuHostForwardFunc qemuFunc;
  log::Logger& logger;
  const Clock::duration timeout;
  // Keyed by the guest port. Everything runs on one thread and no change to the table spans a
  // suspension, so lookups and changes need no lock.
  std::unordered_map<int, std::shared_ptr<connection>> connections;
  std::unordered_map<int, NewPort> newPorts;  // keyed by the guest port, like the flows
  std::shared_ptr<DatagramPool> pool;
  std::shared_ptr<ClientCounts> flowPlaces;
  std::shared_ptr<ClientCounts> newPortPlaces;
  std::shared_ptr<UdpBounds> bounds;  // shared with the service's other listen addresses
  asio::steady_timer sweepTimer;
  RuleSocketGuard guard;  // checked for every datagram: a rule may be made after its flow began
  bool serving = false;
  std::byte scratch[1];  // dropped datagrams are read into it and forgotten
};

// One flow: a socket connected to a loopback target; the client that opened it gets the replies.
// Its socket is closed by its reply pump, the sweeper, Stop or the registry taking the forward
// back, whichever comes first; closing twice is harmless, and the pump is the one that ends the flow.
struct UdpFrowarder::State::connection {
  connection(asio::ip::udp::socket sock, int guestPort, asio::ip::udp::endpoint from, net::ReplySource to,
             lease::TargetLease forward)
      : udp(std::move(sock)),
        port(guestPort),
        target(net::AddrText(forward.HostAddress(), static_cast<std::uint16_t>(forward.HostPort()))),
        client(std::move(from)),
        replySource(to),
        lastActive(Clock::now()), lease(std::move(forward)) {
    std::error_code ec;
    local = net::EndpointText(udp.local_endpoint(ec));
  }

  // Sends without waiting; would_block when the socket is full.
  std::error_code trySend(asio::const_buffer data) {
    std::error_code ec;
    udp.send(data, 0, ec);
    return ec;
  }

  asio::awaitable<std::error_code> send(asio::const_buffer data) {
    auto [ec, sent] = co_await udp.async_send(data, runtime::AsTuple);
    co_return ec;
  }

  void close() {
    std::error_code ignored;
    udp.close(ignored);
  }

  asio::ip::udp::socket udp;
  const int port;            // the guest port, the flow's key
  const std::string target;  // the address dialled (the host port of the forward), for log lines
  const asio::ip::udp::endpoint client;
  const net::ReplySource replySource;  // the address the client sent to: its replies leave from it
  std::string local;  // the socket's own address, for the send-failure line
  Clock::time_point lastActive;
  lease::TargetLease lease;    // the guest port's forward, held while the flow lives
  ClientCounts::Slot place;  // among the flows of its client's address
  bool swept = false;   // closed for idleness
  bool answered = false;  // a reply has come back through it
  access_log::FlowTally tally;
};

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
  s.listener.close(ignored);
  // Each flow's pump sees its socket closed, removes the flow and says so.
  for (auto& [port, flow] : s.connections) flow->close();
  s.sweepTimer.cancel();
}

asio::awaitable<void> UdpFrowarder::State::receiveLoop(std::shared_ptr<State> s) {
  runtime::LiveTask task("udp receive loop", s->localAddr);
  auto ex = s->listener.get_executor();
  s->serving = true;
  s->logger.Info("start reading request");
  asio::co_spawn(ex, udpConnectionGC(s), asio::detached);
  const std::string service = net::LoopbackText(s->servicePort);
  std::error_code failure;
  ClientDatagrams incoming;
  while (!failure) {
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
    if (s->guard.Refuses(sender)) continue;
    if (s->logger.Enabled(log::Level::Debug)) {
      s->logger.Debug("start forward packet", {log::PacketFlow(service, net::EndpointText(sender))});
    }
    if (auto it = s->connections.find(sender.port()); it != s->connections.end()) {
      if (s->forwardInPlace(it->second, data, size)) continue;
      asio::co_spawn(ex, sendWhenRoom(s, it->second, std::move(data), size), asio::detached);
    } else {
      s->queueForNewPort(sender, local, data.First(size));
    }
  }
  s->serving = false;
  s->logger.Error("failed to read from udp connection", {log::Err(runtime::ErrorFrom(failure))});
}

// Every buffer is out: the next datagram is dropped unless one came back meanwhile.
asio::awaitable<std::error_code> UdpFrowarder::State::dropWhileFull(runtime::LiveTask& task) {
  task.Waiting("datagram while full");
  auto [ec] = co_await listener.async_wait(udp::socket::wait_read, runtime::AsTuple);
  if (!ec && pool->Out() + ReplyBuffersKept < MaxDatagramsInFlight) co_return std::error_code();
  if (!ec) ec = dropOne(listener);
  co_return ec == asio::error::would_block ? std::error_code() : ec;
}

// Reads one queued datagram and drops it; would_block when none was queued.
std::error_code UdpFrowarder::State::dropOne(udp::socket& sock) {
  std::error_code ec;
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
  sentToTarget(flow, ec, size);
  return true;
}

// A live flow's datagram that found its socket full waits for room in a task of its own.
asio::awaitable<void> UdpFrowarder::State::sendWhenRoom(std::shared_ptr<State> s, std::shared_ptr<connection> flow,
                                                        DatagramBuffer data, std::size_t size) {
  runtime::LiveTask task("udp datagram", net::EndpointText(flow->client));
  task.Waiting("send to target");
  s->sentToTarget(flow, co_await flow->send(data.First(size)), size);
}

// A datagram of a port without a flow waits, as a copy, for the port's rule: with the port's earlier
// datagrams when it already waits, else as a new port, which one address and everyone may have
// only so many of, and only while the address has room for another flow. Beyond that it is dropped.
void UdpFrowarder::State::queueForNewPort(const udp::endpoint& sender, const net::ReplySource& local,
                                          asio::const_buffer data) {
  const int port = sender.port();
  if (port == servicePort) {
    countDrop();
    logger.Error("target is forward services");
    return;
  }
  if (auto it = newPorts.find(port); it != newPorts.end()) {
    if (!it->second.queue.Add(data)) countDrop();
    return;
  }
  // Room is made only once the port has its rule: a port that is never granted one ends no flow.
  if (!roomForFlow(sender.address())) {
    countDrop();
    runtime::GlobalCounters().clientsOverLiveCap.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ClientCounts::Slot place = newPortPlaces->Take(sender.address());
  if (!place.Admitted()) {
    countDrop();
    return;
  }
  NewPort& waiting = newPorts[port];
  waiting.place = std::move(place);
  waiting.queue.Add(data);
  asio::co_spawn(listener.get_executor(), handleConnection(shared_from_this(), sender, local), asio::detached);
}

asio::awaitable<UdpFrowarder::State::Route> UdpFrowarder::State::route(const udp::endpoint& sender,
                                                                     runtime::LiveTask& task) {
  Route to;
  const int port = sender.port();
  // Only a port that reaches the guest may be sent to: anything else on the host's loopback is
  // not for outside senders.
  task.Waiting("host forward");
  to.slot = std::make_shared<std::weak_ptr<connection>>();
  lease::Requester asker(revoker(weak_from_this(), to.slot, port));
  asker.client = CountedAddress(sender.address()).to_string();
  std::optional<lease::TargetLease> lease = co_await qemuFunc(net::Proto::Udp, port, std::move(asker));
  if (!lease) {
    logger.Error("target is not forwarded into the guest", {log::String("target", net::LoopbackText(port))});
    to.dropped = true;
    co_return to;
  }
  // The rule may have been made for this very datagram, from the socket it now has QEMU listen on.
  if (guard.Refuses(sender)) {
    to.dropped = true;
    co_return to;
  }
  // Another datagram of the port may have made the flow meanwhile; this lease then goes back.
  if (auto it = connections.find(port); it != connections.end()) {
    to.flow = it->second;
  } else {
    to.lease = std::move(lease);
  }
  co_return to;
}

// A new port's task: asks for the rule, opens the flow and sends what queued meanwhile, in order.
asio::awaitable<void> UdpFrowarder::State::handleConnection(std::shared_ptr<State> s, udp::endpoint addr,
                                                            net::ReplySource local) {
  std::optional<runtime::LiveTask> task(std::in_place, "udp datagram", net::EndpointText(addr));
  Route to = co_await s->route(addr, *task);
  // From here to the flow's publication nothing suspends, so no datagram of the port is missed.
  auto waiting = s->newPorts.extract(addr.port());
  WaitingDatagrams queue = std::move(waiting.mapped().queue);
  waiting.mapped().place.Release();
  std::shared_ptr<connection> flow = to.flow;
  const bool opened = !to.dropped && !flow;
  if (opened) flow = s->openFlow(addr, local, to);
  if (!flow) {
    countDrop(queue.Count());
    co_return;
  }
  co_await s->sendQueued(flow, queue, opened, *task);
  if (!opened) co_return;
  // The datagrams are done with; this task goes on as the flow's reply pump.
  queue = newPortQueue();
  task.reset();
  co_await replyPump(std::move(s), std::move(flow));
}

// Sends at once while the socket takes them, so that later datagrams, which the receive loop sends
// straight on, cannot overtake; waits only when it is full.
asio::awaitable<void> UdpFrowarder::State::sendQueued(const std::shared_ptr<connection>& flow,
                                                      WaitingDatagrams& queue, bool first, runtime::LiveTask& task) {
  for (const asio::const_buffer d : queue) {
    std::error_code ec = flow->trySend(d);
    if (ec == asio::error::would_block) {
      task.Waiting("send first datagram");
      ec = co_await flow->send(d);
    }
    if (!first || !ec) {
      sentToTarget(flow, ec, d.size());
      continue;
    }
    countDrop();
    logger.Error("error when sending initial packet", {log::String("local", localPort),
                                                     log::String("target", flow->target),
                                                     log::Err(runtime::ErrorFrom(ec))});
  }
}

// An address (or everyone) at the bound on flows makes room by ending its oldest flow that never had
// a reply, as the registry ends such flows when it needs a rule's room: flows a scan opened must not
// keep the address's next real client out until they go idle. The flow of any listen address may
// give way; none when every flow there has had a reply.
UdpFrowarder::State::Victim UdpFrowarder::State::givesWay(const asio::ip::address& client) const {
  Victim victim = oldestUnanswered(&client);
  if (!victim.flow && !flowPlaces->AddressFull(client)) victim = oldestUnanswered(nullptr);
  return victim;
}

// Whether a flow of `client` could have a place now, with or without ending another.
bool UdpFrowarder::State::roomForFlow(const asio::ip::address& client) const {
  return flowPlaces->HasRoom(client) || givesWay(client).flow != nullptr;
}

// Ends the flow that gives way when there is no room; false when none can.
bool UdpFrowarder::State::makeFlowRoom(const asio::ip::address& client) {
  if (flowPlaces->HasRoom(client)) return true;
  Victim victim = givesWay(client);
  if (!victim.flow) return false;
  victim.owner->evict(victim.flow);
  return flowPlaces->HasRoom(client);
}

// The service ends the flow for another's sake: that says nothing of the guest's port, whose rule stays.
void UdpFrowarder::State::evict(const std::shared_ptr<connection>& flow) {
  if (maps(flow)) connections.erase(flow->port);
  flow->place.Release();
  flow->close();  // its pump ends the flow and says so
}

// The flow least recently used of those that never had a reply, among every listen address's, of
// the client's address when one is given.
UdpFrowarder::State::Victim UdpFrowarder::State::oldestUnanswered(const asio::ip::address* of) const {
  Victim found;
  for (const auto& member : bounds->members) {
    const auto owner = member.lock();
    if (!owner) continue;
    for (const auto& [port, flow] : owner->connections) {
      if (flow->answered) continue;
      if (of && CountedAddress(flow->client.address()) != CountedAddress(*of)) continue;
      if (!found.flow || flow->lastActive < found.flow->lastActive) found = {owner.get(), flow};
    }
  }
  return found;
}

// Dials the host port of the route's forward and publishes the flow, keyed by the client's port;
// none when the socket cannot be had. Room for it is made here, once the port has its rule.
std::shared_ptr<UdpFrowarder::State::connection> UdpFrowarder::State::openFlow(const udp::endpoint& client,
                                                                               const net::ReplySource& local,
                                                                               Route& to) {
  makeFlowRoom(client.address());
  ClientCounts::Slot place = flowPlaces->Take(client.address());
  if (!place.Admitted()) {
    runtime::GlobalCounters().clientsOverLiveCap.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  const udp::endpoint hostSide(to.lease->HostAddress(), static_cast<unsigned short>(to.lease->HostPort()));
  const std::string target = net::EndpointText(hostSide);
  if (logger.Enabled(log::Level::Debug)) logger.Debug("dailing udp", {log::String("addr", target)});
  auto dialed = dial(listener.get_executor(), hostSide);
  if (!dialed) {
    logger.Error("fail to dial target",
                 {log::String("port", localPort), log::String("target", target), log::Err(dialed.error())});
    return nullptr;
  }
  if (logger.Enabled(log::Level::Debug)) {
    std::error_code ec;
    logger.Debug("dail target successfully", {log::String("addr", net::EndpointText(dialed->remote_endpoint(ec)))});
  }
  // Published with a connected socket, and nothing suspends between the caller's lookup and here,
  // so no other datagram can have made a flow for the port meanwhile nor find one not yet usable.
  auto flow = std::make_shared<connection>(std::move(*dialed), client.port(), client, local, std::move(*to.lease));
  flow->place = std::move(place);
  connections.emplace(flow->port, flow);
  *to.slot = flow;
  runtime::GlobalCounters().udpFlows.fetch_add(1, std::memory_order_relaxed);
  runtime::GlobalCounters().udpFlowsTotal.fetch_add(1, std::memory_order_relaxed);
  return flow;
}

// Closes the flow when the registry takes its forward back: nothing may be sent to that host port
// any more. Its pump then ends and says so.
lease::Revoke UdpFrowarder::State::revoker(std::weak_ptr<State> s, FlowSlot slot, int port) {
  return [weak = std::move(s), slot = std::move(slot), port] {
    auto state = weak.lock();
    auto flow = slot->lock();
    if (!state || !flow) return;
    if (state->maps(flow)) state->connections.erase(port);
    flow->close();
  };
}

// A client datagram has gone through the flow, or failed to; either way the flow was in use.
void UdpFrowarder::State::sentToTarget(const std::shared_ptr<connection>& flow, const std::error_code& ec,
                                       std::size_t size) {
  if (!ec) flow->tally.ToGuest(size);
  if (ec) {
    countDrop();
    logger.Error("error sending packat to dst", {log::Err(runtime::ErrorFrom(ec)), log::String("addr", flow->local)});
  }
  if (maps(flow)) flow->lastActive = Clock::now();
}

asio::awaitable<void> UdpFrowarder::State::replyPump(std::shared_ptr<State> s, std::shared_ptr<connection> flow) {
  runtime::LiveTask task("udp flow", net::EndpointText(flow->client) + " -> " + flow->target);
  std::error_code failure;
  while (!failure) {
    // A reply takes a buffer only once it is there, so an idle flow holds none.
    task.Waiting("reply");
    auto [ec] = co_await net::AsyncWaitDatagrams(flow->udp, runtime::AsTuple);
    failure = ec;
    if (!failure) failure = co_await s->sendReplies(*flow, task);
  }
  s->closed(flow, failure);
}

// Sends the replies queued on the flow to its client; returns the flow's failure, none when the
// queue is empty. Replies that queue up move in batches, one recvmmsg and one sendmmsg for many; the
// batch starts at two datagrams and doubles while it comes back full. A read that comes back short
// has emptied the queue, so a lone reply costs one recvmmsg and one sendmmsg, and no read that
// finds nothing.
asio::awaitable<std::error_code> UdpFrowarder::State::sendReplies(connection& flow, runtime::LiveTask& task) {
  ReplyBatch batch;
  std::size_t want = 2;
  for (;;) {
    const std::size_t room = batch.Prepare(*pool, want);
    if (room == 0) {
      // Back to waiting after each drop, so a flooding target cannot hold the loop.
      std::error_code ec = dropOne(flow.udp);
      if (ec != asio::error::would_block) co_return ec;
      net::MarkDrained(flow.udp);
      co_return std::error_code();
    }
    std::size_t truncated = 0;
    auto got = batch.Receive(flow.udp.native_handle(), room, flow.client, flow.replySource, truncated);
    if (!got && got.error() == asio::error::would_block) {
      net::MarkDrained(flow.udp);
      co_return std::error_code();
    }
    if (!got) co_return got.error();
    // Marked before the send can wait: a reply that comes meanwhile raises the event that undoes it.
    const bool emptied = *got < room;
    if (emptied) net::MarkDrainedAfterShortRead(flow.udp);
    if (*got > 0) {
      flow.lease.Answered();
      flow.answered = true;
    }
    if (truncated > 0) {
      std::error_code ignored;
      dropTruncated(logger, flow.udp.remote_endpoint(ignored), truncated);
    }
    const std::size_t whole = *got - truncated;
    if (whole > 0 && !guard.Refuses(flow.client, whole)) co_await sendBatch(batch, whole, flow, task);
    if (emptied) co_return std::error_code();
    want = std::min(want * 2, kReplyBatch);
  }
}

// Sent directly: the listener seldom is full, and Asio's send would cost a trip through the loop.
asio::awaitable<void> UdpFrowarder::State::sendBatch(ReplyBatch& batch, std::size_t count, connection& flow,
                                                    runtime::LiveTask& task) {
  for (std::size_t i = 0; i < count;) {
    const int sent = ::sendmmsg(listener.native_handle(), batch.msgs.data() + i, static_cast<unsigned>(count - i), 0);
    if (sent > 0) {
      for (int k = 0; k < sent; ++k) flow.tally.ToClient(batch.msgs[i + static_cast<std::size_t>(k)].msg_len);
      i += static_cast<std::size_t>(sent);
      continue;
    }
    // The datagram at i failed: on its own, as a single send would be; when the socket is full it
    // waits for room and goes again, from the same source.
    std::error_code sendErr = runtime::LastErrnoCode();
    while (sendErr == asio::error::would_block) {
      task.Waiting("send to client");
      std::tie(sendErr) = co_await listener.async_wait(udp::socket::wait_write, runtime::AsTuple);
      if (!sendErr) sendErr = net::SendOne(listener.native_handle(), batch.msgs[i].msg_hdr);
    }
    if (sendErr) {
      countDrop();
      logger.Error("error sending packet to original",
                   {log::Err(runtime::ErrorFrom(sendErr)), log::String("addr", flow.target)});
    } else {
      flow.tally.ToClient(batch.Reply(i).size());
    }
    ++i;
  }
}

// The one end of every flow, whoever closed its socket.
void UdpFrowarder::State::closed(const std::shared_ptr<connection>& flow, const std::error_code& failure) {
  if (maps(flow)) connections.erase(flow->port);
  flow->close();
  runtime::GlobalCounters().udpFlows.fetch_sub(1, std::memory_order_relaxed);
  // Nothing listens on a forwarded port when QEMU has gone away or restarted without the rule.
  if (failure == asio::error::connection_refused) flow->lease.Ended(lease::TargetEnd::Gone);
  // A flow swept for idleness before any reply came had nobody at the guest's port; one that gave
  // way to another's tells nothing of the port.
  if (flow->swept) flow->lease.Ended(lease::TargetEnd::Unanswered);
  // The forward goes back now, not when the last reference to the flow does, and before the line
  // that says the flow has ended.
  flow->lease = lease::TargetLease(0, nullptr);
  flow->place.Release();
  logger.Error("abnormal read, closing", {log::Err(runtime::ErrorFrom(failure)), log::String("addr", flow->target)});
  if (access_log::Enabled()) {
    access_log::FlowEnded({net::EndpointText(flow->client), flow->port, flow->target, flow->tally.toGuest,
                           flow->tally.toClient, Clock::now() - flow->tally.opened,
                           access_log::FlowEnding(failure, flow->swept)});
  }
}

asio::awaitable<void> UdpFrowarder::State::udpConnectionGC(std::shared_ptr<State> s) {
  runtime::LiveTask task("udp sweeper", s->localAddr);
  while (s->serving) {
    task.Waiting("sweep timer");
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
      it->second->swept = true;
      it->second->close();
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
