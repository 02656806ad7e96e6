// The address a reply leaves from, on a UDP socket bound to every address: the one the client sent
// its datagram to. The kernel reports each datagram's destination (IP_PKTINFO, IPV6_RECVPKTINFO)
// and each reply names it as its source. Left to the routes, a host with several addresses answers
// from the one they prefer, and a client whose socket is connected to another one (most resolvers)
// drops the answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace ondavel::net {

// Has the kernel report every datagram's destination on a socket bound to the unspecified address;
// nothing to do (and no error) on one bound to an address of its own.
std::error_code ReportDestinations(asio::ip::udp::socket& socket);

class ReplySource {
 public:
  // Room a received datagram's control data needs for the destination.
  static constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo));
  struct alignas(cmsghdr) Control {
    unsigned char bytes[kControlSpace];
  };

  // None: the kernel picks the source, as for a socket bound to one address.
  ReplySource() = default;
  // The destination in a received datagram's control data; none when it names none or one a reply
  // cannot come from (a multicast group).
  static ReplySource Of(const msghdr& received);

  // Makes the message leave from this source (clears its control data when there is none). The
  // control data points into this object, which must outlive the send.
  void AttachTo(msghdr& message) const;

  bool Known() const { return length_ != 0; }
  // The source address, unspecified when none is known.
  asio::ip::address Address() const;

 private:
  Control control_{};
  socklen_t length_ = 0;
};

// Sends one message as it stands (its address and control data) without waiting: would_block when
// the socket is full.
std::error_code SendOne(int fd, const msghdr& message);

}  // namespace ondavel::net
