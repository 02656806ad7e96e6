// A new port's datagrams while its rule is asked for: copies, one after another in one buffer, each
// behind its length. The queue is bounded by what it holds in memory, lengths included, so empty
// datagrams fill it too, and by a count, since each one costs a send when the rule comes.
// Belongs to one io_context thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/buffer.hpp>

namespace ondavel::forward {

class WaitingDatagrams {
 public:
  // What each datagram costs beyond its bytes.
  static constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

  WaitingDatagrams(std::size_t maxBytes, std::size_t maxCount) : maxBytes_(maxBytes), maxCount_(maxCount) {}

  // False (and nothing kept) when the datagram does not fit; the first one always does.
  bool Add(asio::const_buffer data);
  std::size_t Count() const { return count_; }
  // Memory held for the datagrams, lengths included; never more than the bound (or the first one).
  std::size_t Bytes() const { return bytes_.capacity(); }

  // The datagrams in the order they came.
  class Iterator {
   public:
    asio::const_buffer operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class WaitingDatagrams;
    explicit Iterator(const std::byte* at) : at_(at) {}
    const std::byte* at_;
  };
  Iterator begin() const { return Iterator(bytes_.data()); }
  Iterator end() const { return Iterator(bytes_.data() + bytes_.size()); }

 private:
  std::size_t maxBytes_;
  std::size_t maxCount_;
  std::size_t count_ = 0;
  std::vector<std::byte> bytes_;
};

}  // namespace ondavel::forward
