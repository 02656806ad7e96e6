/*
 * Lends out buffers up to a limit and takes them back for reuse. Each handle shares ownership of
 * the pool, so the pool outlives its last buffer.
 */
#include "forward/datagram_pool.hpp"

namespace ondavel::forward {

DatagramBuffer& DatagramBuffer::operator=(DatagramBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    mem_ = std::move(other.mem_);
  }
  return *this;
}

void DatagramBuffer::Release() {
  // The memory goes back before the reset, which may drop the last reference to the pool.
  if (mem_) pool_->giveBack(std::move(mem_));
  pool_.reset();
}

std::shared_ptr<DatagramPool> DatagramPool::Create(std::size_t limit) {
  return std::shared_ptr<DatagramPool>(new DatagramPool(limit));
}

DatagramBuffer DatagramPool::Take(std::size_t keep) {
  // With limit 8 and keep 2, the sixth buffer is granted and the seventh refused.
  if (out_ + keep >= limit_) return {};
  std::unique_ptr<std::byte[]> mem;
  if (idle_.empty()) {
    // Left uninitialised: every byte sent was received first.
    mem = std::make_unique_for_overwrite<std::byte[]>(UDPBufSize);
  } else {
    mem = std::move(idle_.back());
    idle_.pop_back();
  }
  ++out_;
  return DatagramBuffer(shared_from_this(), std::move(mem));
}

void DatagramPool::giveBack(std::unique_ptr<std::byte[]> mem) {
  --out_;
  idle_.push_back(std::move(mem));
}

}  // namespace ondavel::forward
