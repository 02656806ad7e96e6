#include "net/queued_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#include "net/asio_private.hpp"

#ifndef TCP_INQ
#define TCP_INQ 36
#endif

namespace ondavel::net {

QueuedRead ReadQueuedNow(int fd, asio::mutable_buffer buf) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  QueuedRead r;
  if (n < 0) {
    r.err = asio::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, asio::system_category());
    return r;
  }
  if (n == 0) {
    r.err = asio::error::eof;
    return r;
  }
  r.n = static_cast<std::size_t>(n);
  r.more = r.n == buf.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_INQ) continue;
    int left = 0;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
    r.more = left > 0;
    r.drained = left == 0;
  }
  return r;
}

#if ONDAVEL_ASIO_INTERNALS_KNOWN
using asio::detail::epoll_reactor;
using asio::detail::scheduler_operation;

namespace detail {

// Two private members of the reactor's record of a descriptor: whether its next operation may try
// at once, and the events the loop last saw for it.
struct TriesAtOnce {
  using type = bool (epoll_reactor::descriptor_state::*)[epoll_reactor::max_ops];
  friend type MemberOf(TriesAtOnce);
};
struct LastEvents {
  using type = unsigned int scheduler_operation::*;
  friend type MemberOf(LastEvents);
};
template struct ExposeMember<TriesAtOnce, &epoll_reactor::descriptor_state::try_speculative_>;
template struct ExposeMember<LastEvents, &scheduler_operation::task_result_>;

}  // namespace detail

namespace {

// The events of the loop's last look at the descriptor; the record is an operation of the loop's
// (a private base, which a C-style cast may still name).
unsigned lastEvents(epoll_reactor::descriptor_state* state) {
  return ((scheduler_operation*)state)->*MemberOf(detail::LastEvents{});
}

// A reset that came with the last bytes leaves nothing counted as queued, and the event that told
// of it has passed: a socket is taken for empty only while no hang-up is among the events seen.
bool hungUp(epoll_reactor::descriptor_state* state) {
  return state && (lastEvents(state) & (EPOLLERR | EPOLLHUP)) != 0;
}

}  // namespace

namespace detail {

reactor_op::status ReadWork::Perform(reactor_op& op, const ReactorSlot& slot) {
  if (lent.take) buf = lent.take(lent.owner);
  const QueuedRead r = ReadQueuedNow(slot.fd, buf);
  if (r.err == asio::error::would_block) {
    if (lent.take) lent.unused(lent.owner);
    return reactor_op::not_done;
  }
  op.ec_ = r.err;
  n = r.n;
  more = r.more;
  return r.drained && !hungUp(slot.state) ? reactor_op::done_and_exhausted : reactor_op::done;
}

}  // namespace detail

bool detail::SlotSawFailure(const ReactorSlot& slot) { return hungUp(slot.state); }

void detail::MarkSlotEmpty(const ReactorSlot& slot) {
  if (slot.state) (slot.state->*MemberOf(TriesAtOnce{}))[epoll_reactor::read_op] = false;
}

void MarkEmpty(asio::ip::tcp::socket& socket) { detail::MarkSlotEmpty(detail::SlotOf(socket)); }

QueuedRead ReadQueued(asio::ip::tcp::socket& socket, asio::mutable_buffer buf) {
  const QueuedRead r = ReadQueuedNow(socket.native_handle(), buf);
  if (r.err == asio::error::would_block || (r.drained && !hungUp(detail::SlotOf(socket).state))) {
    MarkEmpty(socket);
  }
  return r;
}
#else
void MarkEmpty(asio::ip::tcp::socket&) {}

QueuedRead ReadQueued(asio::ip::tcp::socket& socket, asio::mutable_buffer buf) {
  return ReadQueuedNow(socket.native_handle(), buf);
}
#endif

}  // namespace ondavel::net
