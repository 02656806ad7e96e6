// Clients that connect but do not name their port: each is closed when its header has not come within
// a bound, and one address (an IPv6 client's /64) may have only so many connections waiting for
// theirs at a time, as may all addresses together.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "forward/client_counts.hpp"

namespace ondavel::forward {

inline constexpr std::chrono::seconds kHeaderTimeout{30};
inline constexpr std::size_t kMaxWaitingPerAddress = 1024;
inline constexpr std::size_t kMaxWaitingTotal = 8192;

struct HeaderLimits {
  std::chrono::steady_clock::duration timeout = kHeaderTimeout;
  std::size_t waitingPerAddress = kMaxWaitingPerAddress;
  std::size_t waitingTotal = kMaxWaitingTotal;
};

// One loop's clients waiting for their header. Deadlines come in arrival order (one bound for all),
// so one timer serves them all: no timer per connection, no system call per client.
class HeaderWatch : public std::enable_shared_from_this<HeaderWatch> {
 public:
  HeaderWatch(asio::any_io_executor ex, HeaderLimits limits);

  // Held by a connection while it reads its header; closes the socket when the bound passes.
  // Not admitted when the address already has its cap of connections waiting: then it watches nothing.
  class Wait {
   public:
    Wait(HeaderWatch& watch, asio::ip::tcp::socket& socket, const asio::ip::address& addr);
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() { Release(); }
    bool Admitted() const { return watch_ != nullptr; }
    // The socket was closed because the header did not arrive in time.
    bool TimedOut() const { return timedOut_; }
    // The header is in: stop watching.
    void Release();

   private:
    friend class HeaderWatch;
    HeaderWatch* watch_ = nullptr;
    asio::ip::tcp::socket* socket_ = nullptr;  // null once out of the list
    ClientCounts::Slot slot_;
    std::chrono::steady_clock::time_point deadline_;
    Wait* prev_ = nullptr;
    Wait* next_ = nullptr;
    bool timedOut_ = false;
  };

  std::size_t Waiting() const { return count_; }

 private:
  void unlink(Wait& w);
  friend class Wait;
  void arm();
  void expire();

  HeaderLimits limits_;
  asio::steady_timer timer_;
  bool armed_ = false;
  Wait* head_ = nullptr;  // oldest
  Wait* tail_ = nullptr;
  std::size_t count_ = 0;
  std::shared_ptr<ClientCounts> waiting_;
};

}  // namespace ondavel::forward
