#include "net/owned_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "net/asio_internals.hpp"
#include "net/asio_private.hpp"
#include "net/queued_read.hpp"


namespace ondavel::net {

namespace {

// Reaches Asio's record of the socket's state, which its public interface only changes through a
// system call.
class Owned : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::basic_stream_socket;
  static auto& impl(asio::ip::tcp::socket& s) { return (s.*&Owned::impl_).get_implementation(); }
  static auto& state(asio::ip::tcp::socket& s) { return impl(s).state_; }
};

#if ONDAVEL_ASIO_INTERNALS_KNOWN
// The same record for a UDP socket.
class OwnedDatagram : public asio::ip::udp::socket {
 public:
  using asio::ip::udp::socket::basic_datagram_socket;
  static auto& impl(asio::ip::udp::socket& s) { return (s.*&OwnedDatagram::impl_).get_implementation(); }
};
#endif

void markNonBlockingAndSole(asio::ip::tcp::socket& s, asio::error_code& err) {
#if ONDAVEL_ASIO_INTERNALS_KNOWN
  (void)err;
  auto& state = Owned::state(s);
  state = (state & ~asio::detail::socket_ops::possible_dup) | asio::detail::socket_ops::non_blocking;
#else
  if (!s.non_blocking()) s.non_blocking(true, err);
#endif
}

}  // namespace

#if ONDAVEL_ASIO_INTERNALS_KNOWN
namespace detail {

// The listener's implementation, private to it.
struct ListenerImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                            asio::any_io_executor> asio::ip::tcp::acceptor::*;
  friend type MemberOf(ListenerImpl);
};
// The loop's record of a registered descriptor names the reactor it belongs to.
struct RecordsReactor {
  using type = asio::detail::epoll_reactor* asio::detail::epoll_reactor::descriptor_state::*;
  friend type MemberOf(RecordsReactor);
};
template struct ExposeMember<ListenerImpl, &asio::ip::tcp::acceptor::impl_>;
template struct ExposeMember<RecordsReactor, &asio::detail::epoll_reactor::descriptor_state::reactor_>;

namespace {
template <class Io, class Impl>
ReactorSlot slotOf(Io& io, Impl& impl) {
  // Read off the socket's record when it has one: finding a service of the loop takes a lock and
  // a walk through its list, a cost on every operation started.
  asio::detail::reactor* reactor = impl.reactor_data_ ? impl.reactor_data_->*MemberOf(RecordsReactor{}) : nullptr;
  if (!reactor) reactor = &asio::use_service<asio::detail::reactor>(asio::query(io.get_executor(), asio::execution::context));
  return ReactorSlot{reactor, impl.socket_, impl.reactor_data_};
}
}  // namespace

ReactorSlot SlotOf(asio::ip::tcp::socket& socket) { return slotOf(socket, Owned::impl(socket)); }
ReactorSlot SlotOf(asio::ip::udp::socket& socket) { return slotOf(socket, OwnedDatagram::impl(socket)); }
ReactorSlot SlotOf(asio::ip::tcp::acceptor& acceptor) {
  return slotOf(acceptor, (acceptor.*MemberOf(ListenerImpl{})).get_implementation());
}

reactor_op::status AcceptWork::Perform(reactor_op& op, const ReactorSlot& slot) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(remote->capacity());
    fd = ::accept4(slot.fd, remote->data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      remote->resize(len);
      return reactor_op::done;
    }
    // A client that left while queued costs only itself: the next one may be there already.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return reactor_op::not_done;
    op.ec_ = asio::error_code(errno, asio::system_category());
    return reactor_op::done;
  }
}

// The new socket's first read waits for an event: the loop's registration reports bytes that came
// before it, so a read that would find nothing yet is spared.
asio::ip::tcp::socket AcceptWork::Take(asio::error_code& err) {
  if (err) return asio::ip::tcp::socket(ex);
  asio::ip::tcp::socket socket = AdoptNonBlocking(ex, remote->protocol(), std::exchange(fd, -1), err);
  if (!err) MarkEmpty(socket);
  return socket;
}

AcceptWork::~AcceptWork() {
  if (fd >= 0) ::close(fd);
}

}  // namespace detail
#endif

bool KnowsAsioSocketState() { return ONDAVEL_ASIO_INTERNALS_KNOWN; }

unsigned AsioSocketState(asio::ip::tcp::socket& socket) { return Owned::state(socket); }

asio::ip::tcp::socket AdoptNonBlocking(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                       asio::error_code& err) {
  asio::ip::tcp::socket socket(ex);
  socket.assign(protocol, fd, err);
  if (err) {
    ::close(fd);
    return socket;
  }
  markNonBlockingAndSole(socket, err);
  return socket;
}

void OwnAccepted(asio::ip::tcp::socket& socket, asio::error_code& err) {
  socket.non_blocking(true, err);
  if (!err) markNonBlockingAndSole(socket, err);
}

}  // namespace ondavel::net
