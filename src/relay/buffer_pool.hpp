// Buffers for the relay's copies. A direction holds one only while its bytes pass and gives it
// back as soon as its source is drained, so a relay that waits holds none: most relays wait most
// of the time. A few given back stay for the next; the rest are freed, so the memory of a burst
// goes back once it is over.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/buffer.hpp>

namespace ondavel::relay {

class BufferPool {
 public:
  // Buffers of `size` bytes; up to `idle` kept between uses.
  BufferPool(std::size_t size, std::size_t idle) : size_(size), maxIdle_(idle) {}
  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> buf);
  std::size_t Size() const { return size_; }
  std::size_t Idle() const { return idle_.size(); }
  std::size_t Out() const { return out_; }  // taken and not given back

 private:
  std::size_t size_, maxIdle_;
  std::size_t out_ = 0;
  std::vector<std::unique_ptr<char[]>> idle_;
};

// The pool of the calling thread, of TCPBufSize buffers (each event loop thread has its own).
BufferPool& ThreadBuffers();

// A buffer of one size, taken from the thread's pool when first used and given back by Release
// (or the end of the object). Buffers of another size than the pool's come and go on their own.
class PooledBuffer {
 public:
  explicit PooledBuffer(std::size_t size) : size_(size) {}
  ~PooledBuffer() { Release(); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* Data();
  asio::mutable_buffer Whole() { return asio::buffer(Data(), size_); }
  std::size_t Size() const { return size_; }
  bool Held() const { return buf_ != nullptr; }
  void Release();

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t size_;
};

}  // namespace ondavel::relay
