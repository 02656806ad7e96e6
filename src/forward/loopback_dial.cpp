#include "forward/loopback_dial.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <asio/steady_timer.hpp>

#include "net/owned_socket.hpp"
#include "net/queued_read.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/error.hpp"

namespace ondavel::forward {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A dial this soon after the previous one to the same port may meet that one still in the queue.
constexpr std::chrono::milliseconds kRecentDial{50};
// How often a paced dial looks at the queue, and how long at most it waits for room.
constexpr std::chrono::milliseconds kQueuePoll{1};
constexpr std::chrono::milliseconds kLongestPace{250};
// A listener with a backlog this deep is no QEMU forward: its port goes unpaced for a while.
constexpr std::uint32_t kRoomyBacklog = 64;
constexpr std::chrono::seconds kRoomyFor{1};
constexpr int kResetTries = 3;
// Records kept before the first look for idle ones; then twice those left, so a look costs O(1) a
// dial. Once a second they are looked over anyway, so a burst's records do not stay for good.
constexpr std::size_t kFirstSweep = 64;
constexpr std::chrono::seconds kSweepEvery{1};

// Creates the socket non-blocking and sends the SYN. A connect on the loopback address has mostly
// completed by the time the call returns: sending `first` at once, or else one poll, sees it, where
// waiting in the loop would register the socket for writing (and wake the loop for it on every later
// event) and need SO_ERROR besides. A send before the connection stands takes nothing and fails with
// EAGAIN; a refused or reset dial fails it with the dial's own error. `pending`: the handshake has
// not completed yet (its SYN may have been dropped): `connected` waits for it.
asio::error_code startConnect(tcp::socket& socket, const tcp::endpoint& target, std::string_view first,
                              std::size_t& sent, bool& pending) {
  pending = false;
  asio::error_code err;
  socket.close(err);  // a failed attempt leaves the socket unusable for another
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return runtime::LastErrnoCode();
  socket = net::AdoptNonBlocking(socket.get_executor(), tcp::v4(), fd, err);
  if (err) return err;
  net::MarkEmpty(socket);  // the relay's first read of the target waits for its bytes
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0) return err;
  if (errno != EINPROGRESS) return runtime::LastErrnoCode();
  if (!first.empty()) {
    const ssize_t n = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return err;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return runtime::LastErrnoCode();
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) {
    pending = true;
    return err;
  }
  if (!(p.revents & (POLLERR | POLLHUP))) return err;
  int result = 0;
  socklen_t len = sizeof result;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len) != 0) result = errno;
  return runtime::ErrnoCode(result);
}

asio::awaitable<asio::error_code> connected(tcp::socket& socket) {
  auto [err] = co_await socket.async_wait(tcp::socket::wait_write, runtime::AsTuple);
  if (err) co_return err;
  int result = 0;
  socklen_t len = sizeof result;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &result, &len) != 0) result = errno;
  co_return runtime::ErrnoCode(result);
}

}  // namespace

// The diagnostics socket is opened once, here: a burst polls it every millisecond.
LoopbackDialer::LoopbackDialer(asio::any_io_executor ex)
    : ex_(std::move(ex)),
      diag_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)),
      sweepAt_(kFirstSweep) {}

LoopbackDialer::~LoopbackDialer() {
  if (diag_ >= 0) ::close(diag_);
}

asio::awaitable<std::expected<tcp::socket, asio::error_code>> LoopbackDialer::Dial(std::uint16_t hostPort,
                                                                                     asio::ip::address_v4 host,
                                                                                     std::string_view first,
                                                                                     std::size_t* sent) {
  const tcp::endpoint target(host, hostPort);
  std::size_t firstSent = 0;
  tcp::socket socket(ex_);
  asio::error_code err;
  for (int attempt = 0; attempt < kResetTries; ++attempt) {
    if (!ports_[hostPort].turn.TryLock()) co_await takeTurn(hostPort);
    // Gives the turn on even when this frame is destroyed mid-dial.
    struct Turn {
      LoopbackDialer& d;
      std::uint16_t port;
      bool held = true;
      void Pass() {
        if (held) d.passTurn(port);
        held = false;
      }
      ~Turn() { Pass(); }
    } turn{*this, hostPort};
    Port& p = ports_[hostPort];
    const auto now = Clock::now();
    if (now - p.lastDial < kRecentDial && now >= p.roomyUntil) co_await waitForRoom(hostPort, host);
    bool pending = false;
    err = startConnect(socket, target, first, firstSent, pending);
    ports_[hostPort].lastDial = Clock::now();
    if (pending) {
      // The SYN is out. One a full queue dropped is sent again a second later: the next dial
      // looks at the queue for itself instead of waiting behind that retry.
      turn.Pass();
      err = co_await connected(socket);
    }
    if (err != asio::error::connection_reset) break;
  }
  if (err) co_return std::unexpected(err);
  if (sent) *sent = firstSent;
  co_return std::move(socket);
}

// A port's record stays while its turn is taken: the lock lives in it.
asio::awaitable<void> LoopbackDialer::takeTurn(std::uint16_t port) { co_await ports_[port].turn.Lock(); }

void LoopbackDialer::passTurn(std::uint16_t port) {
  Port& p = ports_[port];
  p.turn.Unlock();
  if (!p.turn.Locked() && (ports_.size() >= sweepAt_ || Clock::now() >= sweepAfter_)) forgetIdle();
}

// A record without a dial in turn, past its recent dial and its unpaced time, paces the next dial
// exactly as no record would: it goes, so ports dialled once do not pile up.
void LoopbackDialer::forgetIdle() {
  const auto now = Clock::now();
  std::erase_if(ports_, [now](const auto& entry) {
    const Port& p = entry.second;
    return !p.turn.Locked() && now - p.lastDial >= kRecentDial && now >= p.roomyUntil;
  });
  sweepAt_ = std::max(kFirstSweep, 2 * ports_.size());
  sweepAfter_ = now + kSweepEvery;
}

asio::awaitable<void> LoopbackDialer::waitForRoom(std::uint16_t port, asio::ip::address_v4 host) {
  const auto until = Clock::now() + kLongestPace;
  asio::steady_timer pause(ex_);
  for (;;) {
    const auto q = QueueOf(port, host);
    if (!q) co_return;
    if (q->backlog >= kRoomyBacklog) {
      ports_[port].roomyUntil = Clock::now() + kRoomyFor;
      co_return;
    }
    // Room for this dial: the kernel drops a SYN only while the queue holds more than the backlog.
    if (q->waiting <= q->backlog || Clock::now() >= until) co_return;
    pause.expires_after(kQueuePoll);
    co_await pause.async_wait(runtime::AsTuple);
  }
}

std::optional<LoopbackDialer::AcceptQueue> LoopbackDialer::QueueOf(std::uint16_t port, asio::ip::address_v4 host) {
  if (diag_ < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.req.sdiag_family = AF_INET;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = 1U << TCP_LISTEN;
  // One socket by its addresses: the listener that takes connections to host:port.
  request.req.id.idiag_sport = htons(port);
  request.req.id.idiag_src[0] = htonl(host.to_uint());
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(diag_, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return std::nullopt;
  alignas(nlmsghdr) char reply[512];
  // The kernel answers within the send: the reply is already queued.
  const ssize_t n = ::recv(diag_, reply, sizeof reply, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return AcceptQueue{msg->idiag_rqueue, msg->idiag_wqueue};
}

}  // namespace ondavel::forward
