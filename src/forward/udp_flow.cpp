// One UDP flow: the socket dialled to the forward's host port, its reply pump that carries the
// target's replies back to the client in batches, and its one end, whoever closed it.
#include <sys/socket.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <tuple>

#include <asio/ip/udp.hpp>

#include "access_log/ending.hpp"
#include "forward/datagram_batch.hpp"
#include "forward/udp_state.hpp"
#include "net/address.hpp"
#include "net/datagram_wait.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/counters.hpp"

namespace ondavel::forward {

namespace {

using asio::ip::udp;

// Replies one batch moves at most.
constexpr std::size_t kReplyBatch = 16;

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

// Up to kReplyBatch replies of one flow, read with one recvmmsg and sent on with one sendmmsg.
struct ReplyBatch : DatagramBatch<kReplyBatch> {
  // Buffers for up to `want` replies (kept from an earlier round or taken from the pool); how many.
  std::size_t Prepare(DatagramPool& pool, std::size_t want) {
    const std::size_t n = Fill(pool, want);
    for (std::size_t i = 0; i < n; ++i) Aim(i);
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
        std::swap(buffers[kept], buffers[i]);
        msgs[kept].msg_len = msgs[i].msg_len;
      }
      iov[kept] = {buffers[kept].data(), msgs[kept].msg_len};
      msgs[kept].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[kept].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      from.AttachTo(msgs[kept].msg_hdr);
      ++kept;
    }
    truncated = static_cast<std::size_t>(got) - kept;
    return static_cast<std::size_t>(got);
  }

  asio::const_buffer Reply(std::size_t i) const { return buffers[i].First(msgs[i].msg_len); }
};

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

}  // namespace ondavel::forward
