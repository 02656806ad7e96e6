// The UDP forwarder's state, shared by the files that make it up: the service loop (udp.cpp), the
// new ports that wait for their rule (udp_new_port.cpp), and the flows with their reply pumps
// (udp_flow.cpp). Only those files include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "access_log/flow_tally.hpp"
#include "forward/client_counts.hpp"
#include "forward/datagram_pool.hpp"
#include "forward/rule_socket_guard.hpp"
#include "forward/udp.hpp"
#include "forward/waiting_datagrams.hpp"
#include "lease/lease.hpp"
#include "log/logger.hpp"
#include "net/address.hpp"
#include "net/reply_source.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::forward {

// Up to a batch of one flow's replies, read with one recvmmsg and sent on with one sendmmsg.
struct ReplyBatch;

struct UdpBounds {
  explicit UdpBounds(const UdpLimits& limits)
      : timeout(limits.timeout),
        pool(DatagramPool::Create(MaxDatagramsInFlight)),
        flows(ClientCounts::Create(limits.flows)),
        newPorts(ClientCounts::Create(limits.newPorts)) {}

  const std::chrono::steady_clock::duration timeout;
  std::shared_ptr<DatagramPool> pool;
  std::shared_ptr<ClientCounts> flows;
  std::shared_ptr<ClientCounts> newPorts;
  // Every forwarder sharing these bounds: room for a flow is made among all their flows.
  std::vector<std::weak_ptr<UdpFrowarder::State>> members;
};

struct UdpFrowarder::State : std::enable_shared_from_this<UdpFrowarder::State> {
  using Clock = std::chrono::steady_clock;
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

  // A new port's datagrams while its rule is asked for, as copies: a waiting port holds no pool
  // buffer, so the datagrams and replies of live flows never wait behind new ones.
  static WaitingDatagrams newPortQueue();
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

  State(asio::ip::udp::socket l, int port, lease::QemuHostForwardFunc f, log::Logger& lg,
        std::shared_ptr<UdpBounds> shared, RuleListensAt rules);

  static void countDrop(std::size_t n = 1);
  // A datagram larger than its buffer lost its end: dropped, never sent on cut.
  static void dropTruncated(log::Logger& logger, const asio::ip::udp::endpoint& from, std::size_t n = 1);

  static asio::awaitable<void> receiveLoop(std::shared_ptr<State> s);
  static asio::awaitable<void> sendWhenRoom(std::shared_ptr<State> s, std::shared_ptr<connection> flow,
                                            DatagramBuffer data, std::size_t size);
  static asio::awaitable<void> handleConnection(std::shared_ptr<State> s, asio::ip::udp::endpoint addr, net::ReplySource local);
  static asio::awaitable<void> replyPump(std::shared_ptr<State> s, std::shared_ptr<connection> flow);
  static asio::awaitable<void> udpConnectionGC(std::shared_ptr<State> s);

  asio::awaitable<Route> route(const asio::ip::udp::endpoint& sender, runtime::LiveTask& task);
  bool forwardInPlace(const std::shared_ptr<connection>& flow, const DatagramBuffer& data, std::size_t size);
  void queueForNewPort(const asio::ip::udp::endpoint& sender, const net::ReplySource& local, asio::const_buffer data);
  asio::awaitable<void> sendQueued(const std::shared_ptr<connection>& flow, WaitingDatagrams& queue, bool first,
                                   runtime::LiveTask& task);
  std::shared_ptr<connection> openFlow(const asio::ip::udp::endpoint& client, const net::ReplySource& local, Route& to);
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
  std::error_code dropOne(asio::ip::udp::socket& sock);
  bool maps(const std::shared_ptr<connection>& flow) const;

  const int servicePort;
  const std::string localPort;
  asio::ip::udp::socket listener;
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

}  // namespace ondavel::forward
