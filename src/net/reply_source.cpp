/*
 * Carries the address a UDP datagram was sent to over to the reply, as the reply's source.
 * ReportDestinations has to succeed on a wildcard socket before datagrams are received, or their
 * control data names no destination. ReplySource::Of then turns that control data into a
 * ready-made control message of its own, which AttachTo hangs on the reply before SendOne sends
 * it. A length_ of zero means no known source, and AttachTo and Address both test it first.
 */
#include "net/reply_source.hpp"

#include <cerrno>
#include <cstring>

#include "runtime/error.hpp"

namespace ondavel::net {

std::error_code ReportDestinations(asio::ip::udp::socket& socket) {
  std::error_code ec;
  const asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  // One return serves two cases: ec holds the failure when the endpoint could not be read, and is
  // empty, meaning success, for a socket bound to one address.
  if (ec || !local.address().is_unspecified()) return ec;
  const int on = 1;
  const bool v4 = local.address().is_v4();
  // IPv6 switches reporting on with IPV6_RECVPKTINFO but delivers messages of type IPV6_PKTINFO,
  // which is what Of looks for; IPv4 uses IP_PKTINFO for both.
  if (::setsockopt(socket.native_handle(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_PKTINFO : IPV6_RECVPKTINFO, &on,
                   sizeof on) != 0) {
    return runtime::LastErrnoCode();
  }
  return {};
}

namespace {

template <class Info>
void putPktinfo(ReplySource::Control& control, int level, int type, const Info& info) {
  auto* header = reinterpret_cast<cmsghdr*>(control.bytes);
  header->cmsg_level = level;
  header->cmsg_type = type;
  // CMSG_LEN leaves out the padding after the data, while length_ is set from CMSG_SPACE, which
  // includes it. On 64-bit Linux a 12-byte in_pktinfo gives 28 here and 32 there.
  header->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
}

}  // namespace

ReplySource ReplySource::Of(const msghdr& received) {
  ReplySource source;
  if (received.msg_controllen == 0) return source;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&received); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&received),
                                                                     const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      // spec_dst is the local address the kernel would answer from: the destination itself, or for
      // a broadcast the receiving interface's address. No interface: the routes choose the way out.
      if (got.ipi_spec_dst.s_addr == 0) return source;
      in_pktinfo out{};
      out.ipi_spec_dst = got.ipi_spec_dst;
      putPktinfo(source.control_, IPPROTO_IP, IP_PKTINFO, out);
      source.length_ = CMSG_SPACE(sizeof out);
      return source;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      if (IN6_IS_ADDR_MULTICAST(&got.ipi6_addr)) return source;
      in6_pktinfo out{};
      out.ipi6_addr = got.ipi6_addr;
      // A link-local address means something only on its own link.
      if (IN6_IS_ADDR_LINKLOCAL(&got.ipi6_addr)) out.ipi6_ifindex = got.ipi6_ifindex;
      putPktinfo(source.control_, IPPROTO_IPV6, IPV6_PKTINFO, out);
      source.length_ = CMSG_SPACE(sizeof out);
      return source;
    }
  }
  return source;
}

void ReplySource::AttachTo(msghdr& message) const {
  message.msg_control = length_ ? const_cast<unsigned char*>(control_.bytes) : nullptr;
  message.msg_controllen = length_;
}

asio::ip::address ReplySource::Address() const {
  if (!length_) return {};
  const auto* header = reinterpret_cast<const cmsghdr*>(control_.bytes);
  if (header->cmsg_level == IPPROTO_IP) {
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(header), sizeof info);
    // The kernel's field is in network byte order, and address_v4 takes its number in host order.
    return asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
  }
  in6_pktinfo info;
  std::memcpy(&info, CMSG_DATA(header), sizeof info);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
  // The interface index serves as the scope id; Of left it zero unless the address is link-local.
  return asio::ip::address_v6(bytes, info.ipi6_ifindex);
}

std::error_code SendOne(int fd, const msghdr& message) {
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? runtime::LastErrnoCode() : std::error_code();
}

}  // namespace ondavel::net
