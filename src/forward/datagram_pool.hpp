// Datagram buffers for the UDP forwarder: reused, so that a busy forwarder allocates nothing per
// datagram, and limited in number, so that a flood cannot grow memory without bound.
// Belongs to one io_context thread; not for use from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/buffer.hpp>

#include "relay/relay.hpp"

namespace ondavel::forward {

using relay::UDPBufSize;

class DatagramPool;

// One datagram's buffer, owned by whoever holds it until the datagram is sent or dropped; goes back
// to its pool when released.
class DatagramBuffer {
 public:
  DatagramBuffer() = default;
  DatagramBuffer(DatagramBuffer&&) noexcept = default;
  DatagramBuffer& operator=(DatagramBuffer&& other) noexcept;
  ~DatagramBuffer() { Release(); }

  explicit operator bool() const { return mem_ != nullptr; }
  std::byte* data() const { return mem_.get(); }
  asio::mutable_buffer Whole() const { return asio::buffer(mem_.get(), UDPBufSize); }
  asio::const_buffer First(std::size_t n) const { return asio::buffer(mem_.get(), n); }
  // Gives the buffer back early; the handle is empty afterwards.
  void Release();

 private:
  friend class DatagramPool;
  DatagramBuffer(std::shared_ptr<DatagramPool> pool, std::unique_ptr<std::byte[]> mem)
      : pool_(std::move(pool)), mem_(std::move(mem)) {}

  std::shared_ptr<DatagramPool> pool_;
  std::unique_ptr<std::byte[]> mem_;
};

class DatagramPool : public std::enable_shared_from_this<DatagramPool> {
 public:
  // At most `limit` buffers are out at once.
  static std::shared_ptr<DatagramPool> Create(std::size_t limit);

  // A buffer, or an empty handle when fewer than `keep` + 1 of the `limit` buffers are left.
  DatagramBuffer Take(std::size_t keep = 0);
  bool Available() const { return out_ < limit_; }
  std::size_t Out() const { return out_; }

 private:
  friend class DatagramBuffer;
  explicit DatagramPool(std::size_t limit) : limit_(limit) { idle_.reserve(limit); }
  void giveBack(std::unique_ptr<std::byte[]> mem);

  std::size_t limit_;
  std::size_t out_ = 0;
  // Returned buffers, kept for the next datagrams; reserved up front so giving back never allocates.
  std::vector<std::unique_ptr<std::byte[]>> idle_;
};

}  // namespace ondavel::forward
