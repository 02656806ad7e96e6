/*
 * Admits clients against two caps and ties each place to a Slot. Take raises the total and the
 * address's count together, and releasing the Slot lowers both under the same key, so the total
 * equals the sum of the entries.
 */
#include "forward/client_counts.hpp"

#include <algorithm>

namespace ondavel::forward {

asio::ip::address CountedAddress(const asio::ip::address& addr) {
  if (!addr.is_v6()) return addr;
  const asio::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Clears bytes 8 to 15; the scope id is dropped too, as only the bytes are carried over.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::shared_ptr<ClientCounts> ClientCounts::Create(ClientCaps caps) {
  return std::shared_ptr<ClientCounts>(new ClientCounts(caps));
}

ClientCounts::Slot& ClientCounts::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    counts_ = std::move(other.counts_);
    key_ = other.key_;
  }
  return *this;
}

void ClientCounts::Slot::Release() {
  if (counts_) counts_->giveBack(key_);
  // Leaves the slot empty, so a later Release or the destructor gives nothing back twice.
  counts_.reset();
}

ClientCounts::Slot ClientCounts::Take(const asio::ip::address& addr) {
  if (!HasRoom(addr)) return {};
  const asio::ip::address key = CountedAddress(addr);
  ++perAddress_[key];
  ++total_;
  return Slot(shared_from_this(), key);
}

bool ClientCounts::HasRoom(const asio::ip::address& addr) const {
  return total_ < caps_.total && Of(addr) < caps_.perAddress;
}

std::size_t ClientCounts::Of(const asio::ip::address& addr) const {
  auto it = perAddress_.find(CountedAddress(addr));
  return it == perAddress_.end() ? 0 : it->second;
}

void ClientCounts::giveBack(const asio::ip::address& key) {
  --total_;
  auto it = perAddress_.find(key);
  // Erased at zero, so the map holds only addresses with clients now.
  if (--it->second == 0) perAddress_.erase(it);
}

}  // namespace ondavel::forward
