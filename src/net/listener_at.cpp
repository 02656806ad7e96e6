#include "net/listener_at.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ondavel::net {

namespace {

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 req;
};

// The kernel looks the socket up as it would for a packet from 127.0.0.1, port 0 for TCP (no
// connection has it, so the listener is found), to the address and port.
Request lookupOf(Proto proto, const asio::ip::address_v4& addr, std::uint16_t port) {
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.req.sdiag_family = AF_INET;
  r.req.sdiag_protocol = proto == Proto::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  r.req.idiag_states = ~0u;
  r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const std::uint32_t local = htonl(addr.to_uint());
  const std::uint32_t peer = htonl(INADDR_LOOPBACK);
  if (proto == Proto::Tcp) {  // the listener at idiag_src:idiag_sport
    r.req.id.idiag_src[0] = local;
    r.req.id.idiag_sport = htons(port);
    r.req.id.idiag_dst[0] = peer;
  } else {  // the socket bound where idiag_dst:idiag_dport is
    r.req.id.idiag_dst[0] = local;
    r.req.id.idiag_dport = htons(port);
    r.req.id.idiag_src[0] = peer;
    r.req.id.idiag_sport = htons(9);
  }
  return r;
}

}  // namespace

ListenerFinder::~ListenerFinder() { reset(); }

void ListenerFinder::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ListenerAt ListenerFinder::Find(Proto proto, const asio::ip::address_v4& addr, std::uint16_t port) {
  if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) return {};
  Request request = lookupOf(proto, addr, port);
  request.header.nlmsg_seq = ++seq_;
  if (::send(fd_, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    reset();
    return {};
  }
  // The kernel answers within the send; never wait here, and skip a late answer to an earlier ask.
  alignas(nlmsghdr) char reply[1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || !NLMSG_OK(header, static_cast<unsigned>(n))) {
      reset();
      return {};
    }
    if (header->nlmsg_seq != seq_) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      return err->error == -ENOENT ? ListenerAt{ListenerAt::State::None, 0} : ListenerAt{};
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      return {ListenerAt::State::Found, msg->idiag_inode};
    }
    return {};
  }
}

}  // namespace ondavel::net
