// The clients' datagrams as the service socket gives them: up to two read with one recvmmsg. A read
// that brings fewer than it had room for has emptied the socket's queue, so the next one waits for
// an event instead of first trying a read that would find nothing: a lone datagram costs one
// system call to read. Each comes with the address it was sent to (on a socket that reports it) and
// whether it was larger than its buffer.
#pragma once

#include <array>
#include <cstddef>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "forward/datagram_batch.hpp"
#include "forward/datagram_pool.hpp"
#include "net/reply_source.hpp"

namespace ondavel::forward {

class ClientDatagrams {
 public:
  static constexpr std::size_t kBatch = 2;

  struct Datagram {
    DatagramBuffer data;
    std::size_t size = 0;
    asio::ip::udp::endpoint sender;
    net::ReplySource local;  // where the client sent it, the source of its replies
    bool truncated = false;  // cut to the buffer: never to be sent on
  };

  // Whether a datagram read earlier is still to be handed out.
  bool Queued() const { return next_ < count_; }
  // The next datagram read earlier; only while Queued().
  Datagram Next();

  // Takes buffers for the next read from the pool, leaving it `keep`; false when not even one is to
  // be had.
  bool Prepare(DatagramPool& pool, std::size_t keep);
  // After Prepare: waits until the socket has datagrams and reads as many as there are buffers for;
  // an error of the socket ends it.
  asio::awaitable<std::error_code> Read(asio::ip::udp::socket& socket);

 private:
  DatagramBatch<kBatch> batch_;
  std::array<asio::ip::udp::endpoint, kBatch> senders_;
  std::array<net::ReplySource::Control, kBatch> control_;
  std::size_t room_ = 0;   // buffers prepared for the next read
  std::size_t count_ = 0;  // datagrams the last read brought
  std::size_t next_ = 0;   // the next of them to hand out
};

}  // namespace ondavel::forward
