#include "relay/buffer_pool.hpp"

#include <utility>

#include "relay/relay.hpp"

namespace ondavel::relay {

namespace {

constexpr std::size_t kBuffersIdle = 16;

// Set as the thread's pool goes away: a buffer given back later (a loop's tasks destroyed after
// its thread's end) is freed instead.
thread_local bool poolGone = false;

struct ThreadPool {
  BufferPool pool{TCPBufSize, kBuffersIdle};
  ~ThreadPool() { poolGone = true; }
};

}  // namespace

std::unique_ptr<char[]> BufferPool::Take() {
  ++out_;
  if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(size_);
  std::unique_ptr<char[]> buf = std::move(idle_.back());
  idle_.pop_back();
  return buf;
}

void BufferPool::Give(std::unique_ptr<char[]> buf) {
  --out_;
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(buf));
}

BufferPool& ThreadBuffers() {
  thread_local ThreadPool pool;
  return pool.pool;
}

char* PooledBuffer::Data() {
  if (!buf_) {
    buf_ = !poolGone && size_ == TCPBufSize ? ThreadBuffers().Take() : std::make_unique_for_overwrite<char[]>(size_);
  }
  return buf_.get();
}

void PooledBuffer::Release() {
  if (!buf_) return;
  if (!poolGone && size_ == TCPBufSize) {
    ThreadBuffers().Give(std::move(buf_));
  } else {
    buf_.reset();
  }
}

}  // namespace ondavel::relay
