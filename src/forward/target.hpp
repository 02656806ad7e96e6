// What a forwarder asks before it contacts a guest port, and what it holds while it uses the port.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "net/client_presence.hpp"
#include "net/proto.hpp"
#include "net/target_end.hpp"

namespace ondavel::forward {

using net::TargetEnd;

// One relay's or flow's hold on a forwarded guest port: the host address and port to dial (where
// QEMU listens for the rule), and what the target showed of itself: told once when it first answers,
// and once more when the lease goes.
class TargetLease {
 public:
  using Report = std::function<void(TargetEnd end, bool final)>;

  TargetLease(int hostPort, Report report, asio::ip::address hostAddr = asio::ip::address_v4::loopback())
      : hostPort_(hostPort), hostAddr_(hostAddr), report_(std::move(report)) {}
  TargetLease(TargetLease&& other) noexcept
      : hostPort_(other.hostPort_),
        hostAddr_(other.hostAddr_),
        end_(other.end_),
        report_(std::exchange(other.report_, nullptr)) {}
  TargetLease& operator=(TargetLease&& other) noexcept {
    if (this != &other) {
      finish();
      hostPort_ = other.hostPort_;
      hostAddr_ = other.hostAddr_;
      end_ = other.end_;
      report_ = std::exchange(other.report_, nullptr);
    }
    return *this;
  }
  TargetLease(const TargetLease&) = delete;
  TargetLease& operator=(const TargetLease&) = delete;
  ~TargetLease() { finish(); }

  int HostPort() const { return hostPort_; }
  const asio::ip::address& HostAddress() const { return hostAddr_; }
  // The target sent something: a guest service is there.
  void Answered() {
    if (end_ == TargetEnd::Answered || end_ == TargetEnd::Gone) return;
    end_ = TargetEnd::Answered;
    if (report_) report_(TargetEnd::Answered, false);
  }
  // How the use ended. An answer, once given, stays over a later silence; a forward that has gone
  // is gone whatever came before.
  void Ended(TargetEnd end) {
    if (end == TargetEnd::Answered) return Answered();
    if (end == TargetEnd::Gone || end_ == TargetEnd::Unknown || end_ == TargetEnd::Unanswered) end_ = end;
  }

 private:
  void finish() {
    if (report_) std::exchange(report_, nullptr)(end_, true);
  }

  int hostPort_ = 0;
  asio::ip::address hostAddr_;
  TargetEnd end_ = TargetEnd::Unknown;
  Report report_;
};

// Called when the forward is taken back before the lease ends: the holder must stop using the host
// port at once (it may soon belong to something else).
using Revoke = std::function<void()>;

// Who asks for a guest port's rule: the holder's `revoke` (may be empty), the client's address as
// its requests are counted and take turns (empty: no client's), and for a client that may leave
// while its request waits, a way to ask whether it is still there (empty: always there). Made from
// a Revoke alone, and taken as one by a function that needs only that.
struct Requester {
  Requester(Revoke r = {}) : revoke(std::move(r)) {}  // NOLINT: a Revoke is a request of nobody in particular
  Requester(std::nullptr_t) {}                         // NOLINT
  operator Revoke() const { return revoke; }           // NOLINT

  Revoke revoke;
  std::string client;
  std::function<net::Presence()> present;
};

// Asks for the host-forward rule of a guest port before a forwarder contacts it. Resolves to a lease
// on the host port to dial, or to none when the port is not forwarded into the guest (excluded, a
// failed request, an unreachable monitor, or no room for another rule). A holder that gives a
// `revoke` (it may be empty) lets the rule be taken back for another port while its target has not
// answered.
using QemuHostForwardFunc =
    std::function<asio::awaitable<std::optional<TargetLease>>(net::Proto proto, int guestPort, Requester asker)>;

}  // namespace ondavel::forward
