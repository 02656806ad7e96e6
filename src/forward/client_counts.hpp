// How many clients of one kind (waiting for a header, relayed, waiting for a rule) the service holds,
// per client address and in total, so that one address cannot take what all clients share.
// Belongs to one io_context thread.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace ondavel::forward {

// The address a client is counted by: an IPv4 address (also one mapped into IPv6) as it is, an
// IPv6 address by its /64, since one host is usually given a whole /64.
asio::ip::address CountedAddress(const asio::ip::address& addr);

struct ClientCaps {
  std::size_t perAddress;
  std::size_t total;
};

class ClientCounts : public std::enable_shared_from_this<ClientCounts> {
 public:
  static std::shared_ptr<ClientCounts> Create(ClientCaps caps);

  // Held while the client counts; gives its place back when destroyed or released.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    bool Admitted() const { return counts_ != nullptr; }
    void Release();

   private:
    friend class ClientCounts;
    Slot(std::shared_ptr<ClientCounts> counts, asio::ip::address key) : counts_(std::move(counts)), key_(key) {}
    std::shared_ptr<ClientCounts> counts_;
    asio::ip::address key_;
  };

  // A place for a client of `addr`; not admitted when its address or everyone is at the cap.
  Slot Take(const asio::ip::address& addr);
  // Whether Take would admit a client of `addr` now.
  bool HasRoom(const asio::ip::address& addr) const;
  std::size_t Total() const { return total_; }
  std::size_t Of(const asio::ip::address& addr) const;
  // Whether the address alone is at its cap (else only the total can stop a client of it).
  bool AddressFull(const asio::ip::address& addr) const { return Of(addr) >= caps_.perAddress; }

 private:
  explicit ClientCounts(ClientCaps caps) : caps_(caps) {}
  void giveBack(const asio::ip::address& key);

  ClientCaps caps_;
  std::size_t total_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> perAddress_;
};

}  // namespace ondavel::forward
