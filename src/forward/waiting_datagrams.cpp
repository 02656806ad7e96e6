/*
 * Packs datagrams into one growing buffer and walks them by their stored lengths; an Add may move
 * the buffer, which invalidates iterators and views taken earlier.
 */
#include "forward/waiting_datagrams.hpp"

#include <algorithm>
#include <cstring>

namespace ondavel::forward {

bool WaitingDatagrams::Add(asio::const_buffer data) {
  const std::size_t need = bytes_.size() + kLengthBytes + data.size();
  if (count_ > 0 && (count_ >= maxCount_ || need > maxBytes_)) return false;
  // Grown by doubling, but never past the bound: what is held is what is counted.
  if (need > bytes_.capacity()) bytes_.reserve(std::max(need, std::min(maxBytes_, 2 * bytes_.capacity())));
  const auto length = static_cast<std::uint32_t>(data.size());
  const std::size_t at = bytes_.size();
  bytes_.resize(need);
  // Copied bytewise: after a 3-byte datagram the next length starts at offset 7, unaligned for a
  // uint32_t.
  std::memcpy(bytes_.data() + at, &length, kLengthBytes);
  // An empty datagram may carry a null pointer, which memcpy must not get.
  if (data.size() > 0) std::memcpy(bytes_.data() + at + kLengthBytes, data.data(), data.size());
  ++count_;
  return true;
}

asio::const_buffer WaitingDatagrams::Iterator::operator*() const {
  std::uint32_t length = 0;
  std::memcpy(&length, at_, kLengthBytes);
  return asio::buffer(at_ + kLengthBytes, length);
}

// Must not be called at end(), where no length is left to read.
WaitingDatagrams::Iterator& WaitingDatagrams::Iterator::operator++() {
  std::uint32_t length = 0;
  std::memcpy(&length, at_, kLengthBytes);
  at_ += kLengthBytes + length;
  return *this;
}

}  // namespace ondavel::forward
