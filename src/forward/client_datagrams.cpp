/*
 * Reads datagrams in small batches and hands them out singly. Prepare secures buffers, Read waits
 * and fills them, and Next moves each buffer to the caller, so every Read needs a new Prepare.
 * Prepare also forgets datagrams not yet handed out; drain the queue first.
 */
#include "forward/client_datagrams.hpp"

#include <cerrno>
#include <utility>

#include "net/datagram_wait.hpp"
#include "protocol.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/error.hpp"

namespace ondavel::forward {

// A datagram the buffer cannot hold whole is one the service cannot carry: it is dropped.
static_assert(UDPBufSize == protocol::kLargestDatagram);

ClientDatagrams::Datagram ClientDatagrams::Next() {
  const std::size_t i = next_++;
  const msghdr& header = batch_.msgs[i].msg_hdr;
  // Sets the endpoint to the length the kernel reported, before it is copied into the result.
  senders_[i].resize(header.msg_namelen);
  return Datagram{std::move(batch_.buffers[i]), batch_.msgs[i].msg_len, senders_[i], net::ReplySource::Of(header),
                  (header.msg_flags & MSG_TRUNC) != 0};
}

bool ClientDatagrams::Prepare(DatagramPool& pool, std::size_t keep) {
  count_ = next_ = 0;
  // May be less than a full batch when the pool runs short; Read then asks for just that many.
  room_ = batch_.Fill(pool, kBatch, keep);
  return room_ > 0;
}

asio::awaitable<std::error_code> ClientDatagrams::Read(asio::ip::udp::socket& socket) {
  for (;;) {
    auto [ec] = co_await net::AsyncWaitDatagrams(socket, runtime::AsTuple);
    if (ec) co_return ec;
    // Set up again on each try, since a receive overwrites the name and control lengths.
    for (std::size_t i = 0; i < room_; ++i) {
      msghdr& header = batch_.Aim(i);
      header.msg_name = senders_[i].data();
      header.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
      header.msg_control = control_[i].bytes;
      header.msg_controllen = sizeof control_[i].bytes;
    }
    int got;
    do {
      got = ::recvmmsg(socket.native_handle(), batch_.msgs.data(), static_cast<unsigned>(room_), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The wake-up brought nothing: note the empty queue and wait again.
      net::MarkDrained(socket);
      continue;
    }
    if (got < 0) co_return runtime::LastErrnoCode();
    count_ = static_cast<std::size_t>(got);
    if (count_ < room_) net::MarkDrainedAfterShortRead(socket);
    co_return std::error_code();
  }
}

}  // namespace ondavel::forward
