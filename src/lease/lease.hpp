// What a forwarder and the host-forward registry agree on: a forwarder asks for a guest port's rule
// before it contacts the port (who asks, and whether that client is still there), holds a lease on
// the host port while it uses it, and tells how the use ended when it lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "net/proto.hpp"

namespace ondavel::lease {

// How one use of a forwarded guest port ended, as far as its target showed.
enum class TargetEnd : std::uint8_t {
  Unknown,     // nothing learned: the client left first, or nothing was relayed
  Answered,    // the target sent something: the guest serves the port
  Unanswered,  // the target ended before it sent anything: likely no guest service there
  Gone,        // the host port refused the dial: QEMU no longer has the rule (restarted)
};

// Whether a client that asked for a guest port is still there while its request waits.
// InputEnded: the client sent its header and then ended its side. It may still be reading (a
// one-way client, `ondavel-connect HOST 22 </dev/null`) or it may have gone: nothing tells them apart.
enum class Presence { There, InputEnded, Gone };

// A connected TCP socket's client, without reading from it: a failed connection has gone.
Presence PresenceOf(int fd);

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
  Requester() = default;
  // A Revoke, or anything one holds (a lambda, nullptr): a request of nobody in particular.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Requester> && std::is_constructible_v<Revoke, F>)
  Requester(F&& r) : revoke(std::forward<F>(r)) {}  // NOLINT
  Requester(Revoke r, std::optional<asio::ip::address> client, std::function<Presence()> present)
      : revoke(std::move(r)), client(client), present(std::move(present)) {}
  operator Revoke() const { return revoke; }  // NOLINT

  // The client's address as text, as turns are taken by; made only when a request has to wait.
  std::string ClientText() const { return client ? client->to_string() : std::string(); }

  Revoke revoke;
  std::optional<asio::ip::address> client;
  std::function<Presence()> present;
};

// Asks for the host-forward rule of a guest port before a forwarder contacts it. Resolves to a lease
// on the host port to dial, or to none when the port is not forwarded into the guest (excluded, a
// failed request, an unreachable monitor, or no room for another rule). A holder that gives a
// `revoke` (it may be empty) lets the rule be taken back for another port while its target has not
// answered.
using QemuHostForwardFunc =
    std::function<asio::awaitable<std::optional<TargetLease>>(net::Proto proto, int guestPort, Requester asker)>;

}  // namespace ondavel::lease
