// Datagrams moved in batches, one recvmmsg or sendmmsg for many: each with a buffer of the pool and
// the message header that points at it, set up in one place for the client datagrams and the
// replies alike.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>

#include "forward/datagram_pool.hpp"

namespace ondavel::forward {

template <std::size_t N>
struct DatagramBatch {
  std::array<DatagramBuffer, N> buffers;
  std::array<iovec, N> iov{};
  std::array<mmsghdr, N> msgs{};

  // Buffers for up to `want` datagrams, kept from an earlier round or taken from the pool while it
  // has more than `keep` left; how many there are.
  std::size_t Fill(DatagramPool& pool, std::size_t want, std::size_t keep = 0) {
    std::size_t n = 0;
    for (; n < want && (buffers[n] || (buffers[n] = pool.Take(keep))); ++n) {
    }
    return n;
  }

  // Message i, cleared, to receive a datagram into its whole buffer.
  msghdr& Aim(std::size_t i) {
    iov[i] = {buffers[i].data(), UDPBufSize};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    return msgs[i].msg_hdr;
  }
};

}  // namespace ondavel::forward
