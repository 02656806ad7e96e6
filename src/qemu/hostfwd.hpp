// The host-forward registry: makes QEMU forward a guest port to a host port, at most one rule per
// port at a time and a bounded number in all, never for the ports that belong to the host side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "lease/lease.hpp"
#include "log/logger.hpp"
#include "net/listener_at.hpp"
#include "net/proto.hpp"
#include "net/resolve.hpp"
#include "protocol.hpp"
#include "qemu/monitor.hpp"
#include "qemu/monitor_turns.hpp"
#include "qemu/qmp.hpp"
#include "qemu/usernet.hpp"
#include "runtime/error.hpp"
#include "runtime/latch.hpp"

namespace ondavel::qemu {

// Rules kept at once, TCP and UDP together: plenty for the services a guest runs, and far below the
// descriptors a QEMU started from a shell may open (1,024), which the guest's own connections need too.
inline constexpr std::size_t kMaxRules = 256;

// How long a port QEMU refused, or whose target the guest refused, is answered "not forwarded"
// without asking the monitor again: short, so a guest service that starts later is soon reached.
inline constexpr std::chrono::seconds kRefusalHold{5};


// One relay's or flow's hold on a rule, from Acquire to Release.
struct RuleUse {
  net::Proto proto = net::Proto::Tcp;
  int guestPort = 0;
  int hostPort = 0;     // where QEMU listens for the rule, on hostAddr
  asio::ip::address_v4 hostAddr = asio::ip::address_v4::loopback();  // the address to dial it on
  std::uint64_t rule = 0;  // which rule: one made again for the same port is another
  std::uint64_t id = 0;    // which use
};

struct HostForwardPorts {
  std::vector<int> tcp;  // ascending
  std::vector<int> udp;  // ascending
};

// A rule as the diagnostics show it.
struct RuleInfo {
  net::Proto proto;
  int guestPort;
  int hostPort;
  std::string hostAddr;  // "*" for every host address
  int users;
  bool ours = true;  // made by the service; a rule it did not make is used but never removed
};

// "== host forwards" and a line per rule: "tcp 22 -> 127.0.0.1:36661 (1 in use)", with ", not made
// here" for a rule the service did not make.
std::string RulesReport(const std::vector<RuleInfo>& rules);

class QemuHostFwd {
 public:
  // `loopbackRules`: every rule on 127.0.0.1 at a port QEMU picks, so no guest port listens on the
  // host's other addresses.
  QemuHostFwd(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi, std::size_t maxRules = kMaxRules,
              bool loopbackRules = false);

  // Makes sure QEMU forwards the port of `addr` ("host:port", the guest side) for `network`
  // ("tcp" or "udp"). Success also for an excluded port, which gets no rule.
  asio::awaitable<runtime::MaybeError> HostForwardAdd(std::string network, std::string addr);

  // Has the guest port's rule made when it is missing and counts one use of it. None for an excluded
  // or out-of-range port, a failed request, or when every rule is in use. `vmAddr` is the guest address.
  // A use whose asker gives a `revoke` may be ended by the registry when it needs the rule's room
  // while no use of the rule has been answered (a flow that never had a reply); `revoke` is then
  // called once. The asker's client address takes turns with other addresses' at the monitor.
  // A request waiting behind other sessions is dropped when every client that asked has gone; one
  // that finds its address, or everyone, with too many requests waiting is refused.
  asio::awaitable<std::optional<RuleUse>> Acquire(net::Proto proto, int guestPort, std::string vmAddr,
                                                  lease::Requester asker = {});
  // The use's target answered: the guest serves the port.
  void MarkAnswered(const RuleUse& use);
  // Ends a use. A rule no use has ever been answered on is removed once its last use ends unanswered.
  void Release(const RuleUse& use, lease::TargetEnd end);

  // The host port of the guest port's rule, when it has one now.
  std::optional<int> HostPort(net::Proto proto, int guestPort) const;
  // True when a rule known now, or one the latest rule table listed (rules not made here too), has
  // QEMU listen at `hostPort` on `addr` (a rule on every address listens on each of them): a socket
  // of QEMU's own, never a client.
  bool ListensAt(net::Proto proto, const asio::ip::address& addr, int hostPort) const;
  bool Forwarded(net::Proto proto, int guestPort) const;

  // Guest ports that have a rule now.
  HostForwardPorts HostForwardInfo() const;
  // Every rule, by protocol and guest port.
  std::vector<RuleInfo> Rules() const;

  void SetRefusalHold(std::chrono::steady_clock::duration hold) { refusalHold = hold; }
  void SetTurnCaps(TurnCaps caps) { turns = std::make_unique<MonitorTurns>(ex, caps); }

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<net::Proto, int>;  // protocol, guest port
  struct Rule {
    int hostPort = 0;
    std::string hostAddr;  // "*": the designed rule on every address; else the address it listens on
    asio::ip::address_v4 dialAddr = asio::ip::address_v4::loopback();  // where it is reached
    bool ours = true;      // made by the service: may be removed again
    std::uint64_t id = 0;
    int users = 0;
    std::map<std::uint64_t, std::function<void()>> revokers;  // uses that may be ended early
    bool answered = false;
    bool removing = false;  // hostfwd_remove sent: no new use may take it, a new client has it made again
    Clock::time_point lastUsed;
    net::ListenerAt listener;  // QEMU's socket for the rule, as found when the rule was made or listed
  };
  // One monitor exchange per port at a time: later requests for it share the outcome.
  struct Flight {
    explicit Flight(asio::any_io_executor ex) : done(std::move(ex)) {}
    void Join(const lease::Requester& asker);
    // Whether a client asking is still there. One that only ended its input counts when
    // `endedCounts` says so of its own address: one address's queue never judges another's client.
    bool AnyPresent(const std::function<bool(const std::string& owner)>& endedCounts) const;
    runtime::Latch done;
    runtime::MaybeError result;
    bool someAlwaysThere = false;
    struct Joined {
      std::string owner;
      std::function<lease::Presence()> present;
    };
    std::vector<Joined> present;
  };
  // The guest side of a rule; the monitor's rule texts are written from it where they are sent.
  struct Target {
    Key key;
    asio::ip::address guest;
  };

  // A rule on one host address of QEMU's; (protocol, host address as listed, host port).
  using Listener = std::tuple<net::Proto, std::string, int>;

  static Rule hostRule(int hostPort, std::string hostAddr, bool ours = true);
  // A listed rule to the guest port that the service can reach, with its address to dial; none when
  // QEMU lists none (or only rules on addresses the service cannot reach).
  std::optional<Rule> listedRule(std::string_view usernet, const Target& target);
  // True when this process made the listed rule to the key's guest port.
  bool madeHere(const Key& key, const UsernetRule& listed);
  std::size_t ownRules() const;
  // Takes in every host-forward socket of a rule table QEMU just printed, in place of the last ones.
  void noteListed(std::string_view usernet);
  // A rule that went: its socket is no longer QEMU's, whatever the last table said.
  void unlist(const Listener& gone);
  // The rule table, when QEMU prints it; its sockets are noted on the way.
  asio::awaitable<runtime::Result<std::string>> readRuleTable();
  void keep(const Key& key, Rule rule);
  void forget(const Key& key);
  Rule* find(const Key& key);
  const Rule* find(const Key& key) const;
  // The rule, unless it is being removed.
  Rule* usable(const Key& key);
  // False when another socket than the one QEMU had for the rule, or none, is at its host port now:
  // QEMU restarted (or the rule was removed) and the port may be another program's.
  bool stillQemus(const Key& key, const Rule& rule);
  asio::awaitable<runtime::MaybeError> request(net::Proto proto, const net::ResolvedAddr& guest, const lease::Requester& asker);
  // A monitor session for the rule, in the turn of the flight's owner; none for a flight all of whose
  // clients left while it waited.
  asio::awaitable<runtime::MaybeError> takeTurnAndMake(const Target& target, const Flight& flight,
                                                       const std::string& owner);
  asio::awaitable<runtime::MaybeError> makeRule(const Target& target);
  // QEMU or the guest refused the port: remembered for refusalHold.
  runtime::Error refused(const Key& key, runtime::Error error);
  bool refusedNow(const Key& key);
  // hostfwd_add on the open monitor connection; the loopback fallback when the host port is held.
  asio::awaitable<runtime::Result<Rule>> addRule(const Target& target);
  asio::awaitable<runtime::Result<Rule>> addLoopbackRule(const Target& target, std::string refusal);
  asio::awaitable<runtime::Result<Rule>> loopbackRuleOnly(const Target& target);
  // Removes the idle rule that has gone longest without a use, else the oldest rule whose uses never
  // had an answer and can all be ended, on the open monitor connection.
  asio::awaitable<runtime::MaybeError> makeRoom();
  std::optional<Key> oldest(bool idle) const;
  asio::awaitable<runtime::MaybeError> removeRule(Key key, const char* reason);
  asio::awaitable<void> removeUnanswered(Key key, std::uint64_t id);

  asio::any_io_executor ex;
  std::size_t maxRules;
  bool loopbackRules;
  std::map<Key, Rule> rules;
  std::set<Listener> made;  // rules this process made and has not removed
  std::set<Key> unread;     // a loopback rule added whose port the table that followed did not tell
  // Where the rules known now listen, by protocol and host port: the host address, or 0.0.0.0 for
  // a rule on every address.
  std::multimap<std::pair<net::Proto, int>, asio::ip::address_v4> listening;
  // The same for every rule of the latest rule table read, ours or not: the loop guard's view of
  // sockets the service never made (an operator's udp::5353-:53).
  std::multimap<std::pair<net::Proto, int>, asio::ip::address_v4> listed;
  std::uint64_t nextId = 1;
  std::uint64_t nextUse = 1;
  std::map<Key, std::shared_ptr<Flight>> inFlight;
  std::map<Key, Clock::time_point> refusedUntil;
  Clock::duration refusalHold = kRefusalHold;
  std::unique_ptr<MonitorTurns> turns;
  net::ListenerFinder listeners;
  std::unique_ptr<Monitor> qemuApi;
  log::Logger& logger;
};

// The registry with a SocketQmp to the monitor. `responseTimeout` bounds every wait for the monitor.
runtime::Result<std::unique_ptr<QemuHostFwd>> NewQemuHostFwdService(
    asio::any_io_executor ex, std::chrono::milliseconds responseTimeout = kResponseTimeout,
    std::size_t maxRules = kMaxRules);

}  // namespace ondavel::qemu
