// A datagram to a port that has no flow yet: it waits, as a copy, while the port's rule is asked for,
// then the port's flow is opened (room made for it among the flows) and what waited goes first.
#include <memory>
#include <optional>
#include <utility>

#include <asio/ip/udp.hpp>

#include "forward/udp_state.hpp"
#include "net/address.hpp"
#include "runtime/counters.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::forward {

namespace {

using asio::ip::udp;

}  // namespace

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
  tasks::StartTask(listener.get_executor(), handleConnection(shared_from_this(), sender, local), "udp datagram",
                     tasks::TaskOwner::Client(logger));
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
  asker.client = CountedAddress(sender.address());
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

}  // namespace ondavel::forward
