#include "qemu/hostfwd.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "log/logger.hpp"
#include "net/address.hpp"
#include "net/listener_at.hpp"
#include "net/local_address.hpp"
#include "net/resolve.hpp"
#include "protocol.hpp"
#include "qemu/usernet.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "runtime/latch.hpp"
#include "runtime/live_task.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::qemu {

namespace {

using runtime::Error;

std::string withoutTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// QEMU's answer when the host port is taken (by another process, or by a rule it already has).
bool hostPortRefused(std::string_view printed) { return printed.starts_with("Could not set up host forwarding rule"); }

// The host side of a rule as the monitor writes it: "tcp::P" for a rule on every address ("*"),
// "tcp:ADDR:P" for one on an address. Alone, it is what hostfwd_remove needs.
std::string hostSide(net::Proto proto, const std::string& hostAddr, int hostPort) {
  std::string rule(net::Name(proto));
  rule += ':';
  if (hostAddr != "*") rule += hostAddr;
  return rule + ":" + std::to_string(hostPort);
}

// What hostfwd_add needs: the host side, "-", and the guest's "VM:P" ("[VM]:P" for IPv6).
std::string addedRule(net::Proto proto, const std::string& hostAddr, int hostPort, const asio::ip::address& guest,
                      int guestPort) {
  return hostSide(proto, hostAddr, hostPort) + "-" + net::AddrText(guest, static_cast<std::uint16_t>(guestPort));
}

// The guest address as QEMU lists it.
std::string guestHost(const asio::ip::address& guest) { return net::Unmapped(guest).to_string(); }

// The address the service dials to reach a rule listed on `hostAddr`: 127.0.0.1 for a rule on every
// address or on the loopback address, else that address itself when it is one of this host's; none
// when the service cannot reach it.
std::optional<asio::ip::address_v4> dialAddress(const std::string& hostAddr) {
  if (hostAddr == "*" || hostAddr == "127.0.0.1") return asio::ip::address_v4::loopback();
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(hostAddr, ec);
  if (ec || addr.is_unspecified() || !net::IsLocalAddress(addr)) return std::nullopt;
  return addr;
}

// Where a rule listens, as the loop guard compares it: 0.0.0.0 for every address.
asio::ip::address_v4 listenAddress(const std::string& hostAddr) {
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(hostAddr, ec);
  return ec ? asio::ip::address_v4::any() : addr;
}

}  // namespace

struct QemuHostFwd::Impl {
  Impl(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi, std::size_t maxRules, bool loopbackRules);

  asio::awaitable<runtime::MaybeError> HostForwardAdd(std::string network, std::string addr);
  asio::awaitable<std::optional<RuleUse>> Acquire(net::Proto proto, int guestPort, std::string vmAddr,
                                                  lease::Requester asker);
  void MarkAnswered(const RuleUse& use);
  void Release(const RuleUse& use, lease::TargetEnd end);
  std::optional<int> HostPort(net::Proto proto, int guestPort) const;
  bool ListensAt(net::Proto proto, const asio::ip::address& addr, int hostPort) const;
  HostForwardPorts HostForwardInfo() const;
  std::vector<RuleInfo> Rules() const;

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
  std::optional<Rule> listedRule(const std::vector<UsernetRule>& table, const Target& target);
  // True when this process made the listed rule to the key's guest port.
  bool madeHere(const Key& key, const UsernetRule& listed);
  std::size_t ownRules() const;
  // Takes in every host-forward socket of a rule table QEMU just printed, in place of the last ones.
  void noteListed(const std::vector<UsernetRule>& table);
  // A rule that went: its socket is no longer QEMU's, whatever the last table said.
  void unlist(const Listener& gone);
  // The rule table, when QEMU prints it ("info usernet"), read into its rules; their sockets are
  // noted on the way.
  asio::awaitable<runtime::Result<std::vector<UsernetRule>>> readRuleTable();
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

QemuHostFwd::Impl::Rule QemuHostFwd::Impl::hostRule(int hostPort, std::string hostAddr, bool ours) {
  Rule rule;
  rule.hostPort = hostPort;
  rule.hostAddr = std::move(hostAddr);
  rule.ours = ours;
  return rule;
}

QemuHostFwd::Impl::Impl(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi, std::size_t maxRules,
                        bool loopbackRules)
    : ex(std::move(ex)),
      maxRules(maxRules),
      loopbackRules(loopbackRules),
      turns(std::make_unique<MonitorTurns>(this->ex, kDefaultTurnCaps)),
      qemuApi(std::move(qemuApi)),
      logger(log::GetLogger("qemu-hostfwd")) {}

void QemuHostFwd::Impl::Flight::Join(const lease::Requester& asker) {
  if (asker.present) {
    present.push_back({asker.ClientText(), asker.present});
  } else {
    someAlwaysThere = true;
  }
}

bool QemuHostFwd::Impl::Flight::AnyPresent(const std::function<bool(const std::string& owner)>& endedCounts) const {
  return someAlwaysThere || std::ranges::any_of(present, [&](const Joined& asked) {
           const lease::Presence now = asked.present();
           return now == lease::Presence::There || (now == lease::Presence::InputEnded && endedCounts(asked.owner));
         });
}

runtime::Error QemuHostFwd::Impl::refused(const Key& key, runtime::Error error) {
  const auto now = Clock::now();
  if (refusedUntil.size() >= 1024) std::erase_if(refusedUntil, [&](const auto& r) { return r.second <= now; });
  refusedUntil[key] = now + refusalHold;
  return error;
}

bool QemuHostFwd::Impl::refusedNow(const Key& key) {
  auto it = refusedUntil.find(key);
  if (it == refusedUntil.end()) return false;
  if (it->second > Clock::now()) return true;
  refusedUntil.erase(it);
  return false;
}

std::size_t QemuHostFwd::Impl::ownRules() const {
  return static_cast<std::size_t>(std::ranges::count_if(rules, [](const auto& r) { return r.second.ours; }));
}

void QemuHostFwd::Impl::keep(const Key& key, Rule rule) {
  forget(key);
  listening.emplace(std::pair{key.first, rule.hostPort}, listenAddress(rule.hostAddr));
  rules.emplace(key, std::move(rule));
}

void QemuHostFwd::Impl::forget(const Key& key) {
  auto it = rules.find(key);
  if (it == rules.end()) return;
  const auto where = listenAddress(it->second.hostAddr);
  auto [from, to] = listening.equal_range({key.first, it->second.hostPort});
  for (auto l = from; l != to; ++l) {
    if (l->second == where) {
      listening.erase(l);
      break;
    }
  }
  rules.erase(it);
}

void QemuHostFwd::Impl::noteListed(const std::vector<UsernetRule>& table) {
  listed.clear();
  for (const UsernetRule& rule : table) {
    listed.emplace(std::pair{rule.proto, rule.hostPort}, listenAddress(rule.hostAddr));
  }
}

void QemuHostFwd::Impl::unlist(const Listener& gone) {
  const auto where = listenAddress(std::get<1>(gone));
  auto [from, to] = listed.equal_range({std::get<0>(gone), std::get<2>(gone)});
  for (auto l = from; l != to; ++l) {
    if (l->second == where) {
      listed.erase(l);
      return;
    }
  }
}

asio::awaitable<runtime::Result<std::vector<UsernetRule>>> QemuHostFwd::Impl::readRuleTable() {
  std::vector<std::string> args{"usernet"};
  auto usernet = co_await qemuApi->Execute("info", std::move(args));
  if (!usernet) co_return std::unexpected(usernet.error());
  std::vector<UsernetRule> table = ParseUsernetRules(*usernet);
  noteListed(table);
  co_return table;
}

bool QemuHostFwd::Impl::ListensAt(net::Proto proto, const asio::ip::address& addr, int hostPort) const {
  const asio::ip::address plain = net::Unmapped(addr);
  if (!plain.is_v4()) return false;
  auto at = [&](const auto& sockets) {
    auto [from, to] = sockets.equal_range({proto, hostPort});
    for (auto l = from; l != to; ++l) {
      if (l->second.is_unspecified() || l->second == plain.to_v4()) return true;
    }
    return false;
  };
  return at(listening) || at(listed);
}

QemuHostFwd::Impl::Rule* QemuHostFwd::Impl::find(const Key& key) {
  auto it = rules.find(key);
  return it == rules.end() ? nullptr : &it->second;
}

const QemuHostFwd::Impl::Rule* QemuHostFwd::Impl::find(const Key& key) const { return const_cast<Impl*>(this)->find(key); }

QemuHostFwd::Impl::Rule* QemuHostFwd::Impl::usable(const Key& key) {
  Rule* rule = find(key);
  return rule && !rule->removing ? rule : nullptr;
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::Impl::HostForwardAdd(std::string network, std::string addr) {
  auto proto = net::ProtoNamed(network);
  if (!proto) co_return Error{"must be tcp or udp network"};
  auto resolved = co_await net::ResolveAddr(ex, network, std::move(addr));
  if (!resolved) co_return resolved.error();
  const lease::Requester nobody;
  co_return co_await request(*proto, *resolved, nobody);
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::Impl::request(net::Proto proto, const net::ResolvedAddr& guest,
                                                          const lease::Requester& asker) {
  const Key key{proto, guest.port};
  if (usable(key)) co_return std::nullopt;
  if (protocol::blacklistCheck(proto, key.second)) co_return std::nullopt;

  const Target target{key, guest.address};
  // Many clients of one new port arrive together: the first asks the monitor, the rest wait for it.
  if (auto it = inFlight.find(key); it != inFlight.end()) {
    auto flight = it->second;
    flight->Join(asker);
    co_await flight->done.Wait();
    co_return flight->result;
  }
  if (refusedNow(key)) co_return Error{"refused a moment ago"};
  auto flight = std::make_shared<Flight>(ex);
  flight->Join(asker);
  inFlight.emplace(key, flight);
  flight->result = co_await takeTurnAndMake(target, *flight, asker.ClientText());
  inFlight.erase(key);
  flight->done.Release();
  co_return flight->result;
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::Impl::takeTurnAndMake(const Target& target, const Flight& flight,
                                                                  const std::string& owner) {
  const MonitorTurns::Taken taken = co_await turns->Take(owner);
  if (taken == MonitorTurns::Taken::Refused) co_return Error{"too many rule requests waiting"};
  const MonitorTurns::Held turn(*turns);
  // A client that waited may have left meanwhile (sent a header and went): its session would serve
  // nobody. One that only ended its input may be a one-way client and keeps its turn, unless its
  // address has more requests waiting: that is the shape of a header-and-leave flood. Each client
  // is judged by its own address's requests, also when it joined another address's.
  const auto nothingBehind = [this](const std::string& of) { return turns->WaitingOf(of) == 0; };
  if (taken == MonitorTurns::Taken::AfterWaiting && !flight.AnyPresent(nothingBehind)) {
    co_return Error{"every client asking has left"};
  }
  co_return co_await makeRule(target);
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::Impl::makeRule(const Target& target) {
  if (auto err = co_await qemuApi->Connect()) {
    logger.Error("fail to connect to Qemu HMP", {log::Err(*err)});
    co_return err;
  }
  // Sessions take turns, so the count cannot grow between this check and the add.
  if (ownRules() >= maxRules) {
    if (auto full = co_await makeRoom()) {
      co_await qemuApi->Disconnect();
      co_return full;
    }
  }
  runtime::Result<Rule> made = co_await addRule(target);
  if (!made) {
    logger.Error("failed to execute hostfwd_add", {log::Err(made.error())});
    co_await qemuApi->Disconnect();
    co_return made.error();
  }
  if (auto err = co_await qemuApi->Disconnect()) {
    logger.Error("failed to disconnect Qemu HMP", {log::Err(*err)});
    co_return err;
  }
  made->id = nextId++;
  made->lastUsed = Clock::now();
  made->listener = listeners.Find(target.key.first, made->dialAddr, static_cast<std::uint16_t>(made->hostPort));
  if (made->ours) this->made.emplace(target.key.first, made->hostAddr, made->hostPort);
  keep(target.key, std::move(*made));
  co_return std::nullopt;
}

asio::awaitable<runtime::Result<QemuHostFwd::Impl::Rule>> QemuHostFwd::Impl::addRule(const Target& target) {
  const auto [proto, port] = target.key;
  if (loopbackRules) co_return co_await loopbackRuleOnly(target);
  // The designed rule first: host port P on every address.
  std::vector<std::string> rule{addedRule(proto, "*", port, target.guest, port)};
  auto printed = co_await qemuApi->Execute("hostfwd_add", std::move(rule));
  if (!printed) co_return std::unexpected(printed.error());
  if (printed->empty()) co_return hostRule(port, "*");
  // QEMU reports a refused rule only as printed text. The same text comes when QEMU still holds a
  // rule to the guest port from before this process started (or one an operator set up), which is
  // used as it is.
  auto table = co_await readRuleTable();
  if (!table) co_return std::unexpected(Error{withoutTrailingSpace(std::move(*printed))});
  if (auto listed = listedRule(*table, target)) co_return std::move(*listed);
  if (!hostPortRefused(*printed)) {
    co_return std::unexpected(refused(target.key, Error{withoutTrailingSpace(std::move(*printed))}));
  }
  co_return co_await addLoopbackRule(target, std::move(*printed));
}

// The host port is held by another program (a host sshd on 22, say): a loopback port of QEMU's
// choosing reaches the same guest port, and only through the service.
asio::awaitable<runtime::Result<QemuHostFwd::Impl::Rule>> QemuHostFwd::Impl::addLoopbackRule(const Target& target,
                                                                                std::string refusal) {
  const auto [proto, port] = target.key;
  std::vector<std::string> rule{addedRule(proto, "127.0.0.1", 0, target.guest, port)};
  auto printed = co_await qemuApi->Execute("hostfwd_add", std::move(rule));
  if (!printed) co_return std::unexpected(printed.error());
  if (!printed->empty()) co_return std::unexpected(refused(target.key, Error{withoutTrailingSpace(std::move(*printed))}));
  auto table = co_await readRuleTable();
  if (!table) {
    // QEMU has the rule, at a port not read: the next table that lists it shows it as ours.
    unread.insert(target.key);
    co_return std::unexpected(table.error());
  }
  if (auto listed = FindRuleTo(*table, proto, guestHost(target.guest), port, "127.0.0.1")) {
    unread.erase(target.key);
    co_return hostRule(listed->hostPort, listed->hostAddr);
  }
  co_return std::unexpected(refused(target.key, Error{withoutTrailingSpace(std::move(refusal))}));
}

// Loopback rules only: one that QEMU still has from before this process started is used again, so
// restarts of the service do not pile up rules; as with any listed loopback rule, only one this
// process made is ever removed.
asio::awaitable<runtime::Result<QemuHostFwd::Impl::Rule>> QemuHostFwd::Impl::loopbackRuleOnly(const Target& target) {
  const auto [proto, port] = target.key;
  auto table = co_await readRuleTable();
  if (!table) co_return std::unexpected(table.error());
  if (auto listed = FindRuleTo(*table, proto, guestHost(target.guest), port, "127.0.0.1")) {
    co_return hostRule(listed->hostPort, listed->hostAddr, madeHere(target.key, *listed));
  }
  co_return co_await addLoopbackRule(target, "no rule to the guest port on 127.0.0.1");
}

// Only a rule on every address at the guest's own port is surely of the service's making. A loopback
// rule looks the same whether this process, an earlier run of the service or an operator made it,
// so one this process did not make is never removed.
std::optional<QemuHostFwd::Impl::Rule> QemuHostFwd::Impl::listedRule(const std::vector<UsernetRule>& table,
                                                                      const Target& target) {
  const auto [proto, port] = target.key;
  const std::string guest = guestHost(target.guest);
  for (const UsernetRule& listed : table) {
    if (listed.proto != proto || listed.guestAddr != guest || listed.guestPort != port) continue;
    auto dialAddr = dialAddress(listed.hostAddr);
    if (!dialAddr) continue;
    const bool ours = (listed.hostAddr == "*" && listed.hostPort == port) || madeHere(target.key, listed);
    Rule rule = hostRule(listed.hostPort, listed.hostAddr, ours);
    rule.dialAddr = *dialAddr;
    return rule;
  }
  return std::nullopt;
}

bool QemuHostFwd::Impl::madeHere(const Key& key, const UsernetRule& listed) {
  if (made.contains(Listener{key.first, listed.hostAddr, listed.hostPort})) return true;
  // A loopback rule whose port was never read: none to the guest port was listed when it was made.
  if (listed.hostAddr != "127.0.0.1" || !unread.contains(key)) return false;
  unread.erase(key);
  return true;
}

std::optional<QemuHostFwd::Impl::Key> QemuHostFwd::Impl::oldest(bool idle) const {
  std::optional<Key> found;
  Clock::time_point since = Clock::time_point::max();
  for (const auto& [key, rule] : rules) {
    const bool fits = idle ? rule.users == 0
                           : !rule.answered && rule.revokers.size() == static_cast<std::size_t>(rule.users);
    if (fits && rule.ours && rule.lastUsed < since) {
      since = rule.lastUsed;
      found = key;
    }
  }
  return found;
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::Impl::makeRoom() {
  if (auto idle = oldest(true)) co_return co_await removeRule(*idle, "idle");
  // Flows nobody ever answered (a scan from many source ports) would hold their rules until swept.
  if (auto unanswered = oldest(false)) {
    auto revokers = std::move(rules.at(*unanswered).revokers);
    for (auto& [use, revoke] : revokers) revoke();
    co_return co_await removeRule(*unanswered, "unanswered");
  }
  Error err{"every host forwarding rule is in use"};
  logger.Error("no room for another hostfwd rule", {log::Err(err)});
  co_return err;
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::Impl::removeRule(Key key, const char* reason) {
  // Copied: the rule may go (its dial refused) while this waits for the monitor.
  const Listener listener{key.first, rules.at(key).hostAddr, rules.at(key).hostPort};
  const std::uint64_t id = rules.at(key).id;
  const std::string removal = hostSide(key.first, std::get<1>(listener), std::get<2>(listener));
  // A client that comes meanwhile has the rule made again once this session ends, instead of
  // taking a use of a host port that is about to go.
  rules.at(key).removing = true;
  std::vector<std::string> args{removal};
  auto printed = co_await qemuApi->Execute("hostfwd_remove", std::move(args));
  if (!printed) {
    if (Rule* now = find(key); now && now->id == id) now->removing = false;
    logger.Error("failed to execute hostfwd_remove", {log::String("rule", removal), log::Err(printed.error())});
    co_return printed.error();
  }
  // "... removed" and "... not found" both end the rule's life.
  made.erase(listener);
  unlist(listener);
  if (const Rule* now = find(key); now && now->id == id) forget(key);
  logger.Info("hostfwd rule removed", {log::String("rule", removal), log::String("reason", reason)});
  co_return std::nullopt;
}

asio::awaitable<std::optional<RuleUse>> QemuHostFwd::Impl::Acquire(net::Proto proto, int guestPort, std::string vmAddr,
                                                             lease::Requester asker) {
  if (guestPort < 0 || guestPort > 65535 || protocol::blacklistCheck(proto, guestPort)) co_return std::nullopt;
  const Key key{proto, guestPort};
  for (int attempt = 0;; ++attempt) {
    Rule* rule = usable(key);
    if (rule && !stillQemus(key, *rule)) {
      logger.Warn("hostfwd rule no longer held by qemu",
                  {log::String("rule", hostSide(proto, rule->hostAddr, rule->hostPort))});
      made.erase(Listener{proto, rule->hostAddr, rule->hostPort});
      unlist(Listener{proto, rule->hostAddr, rule->hostPort});
      forget(key);
      rule = nullptr;
    }
    if (rule) {
      ++rule->users;
      rule->lastUsed = Clock::now();
      const std::uint64_t use = nextUse++;
      if (asker.revoke) rule->revokers.emplace(use, std::move(asker.revoke));
      co_return RuleUse{proto, guestPort, rule->hostPort, rule->dialAddr, rule->id, use};
    }
    // Twice at most: a rule made for this request may be taken again by a request that needed room.
    if (attempt == 2) co_return std::nullopt;
    // Failures are logged where they happen; what the caller needs is whether a rule is there now.
    auto guest = co_await net::ResolveAddr(ex, proto, vmAddr, static_cast<std::uint16_t>(guestPort));
    if (!guest || co_await request(proto, *guest, asker)) co_return std::nullopt;
  }
}

bool QemuHostFwd::Impl::stillQemus(const Key& key, const Rule& rule) {
  if (rule.listener.state != net::ListenerAt::State::Found) return true;  // nothing to compare with
  const net::ListenerAt now = listeners.Find(key.first, rule.dialAddr, static_cast<std::uint16_t>(rule.hostPort));
  return now.state == net::ListenerAt::State::Unknown || now == rule.listener;
}

void QemuHostFwd::Impl::MarkAnswered(const RuleUse& use) {
  Rule* rule = find({use.proto, use.guestPort});
  if (rule && rule->id == use.rule) rule->answered = true;
}

void QemuHostFwd::Impl::Release(const RuleUse& use, lease::TargetEnd end) {
  const Key key{use.proto, use.guestPort};
  Rule* rule = find(key);
  if (!rule || rule->id != use.rule) return;  // gone or made again since
  if (rule->users > 0) --rule->users;
  rule->revokers.erase(use.id);
  rule->lastUsed = Clock::now();
  switch (end) {
    case lease::TargetEnd::Answered:
      rule->answered = true;
      break;
    case lease::TargetEnd::Gone:
      // QEMU no longer has it: a rule listed later at the same host port is not of our making.
      made.erase(Listener{key.first, rule->hostAddr, rule->hostPort});
      unlist(Listener{key.first, rule->hostAddr, rule->hostPort});
      forget(key);
      break;
    case lease::TargetEnd::Unanswered:
      // A served port answers some use sooner or later; a reset burst on it leaves `answered` set
      // or other uses live, so only a port nobody was ever answered on loses its rule.
      if (rule->users == 0 && !rule->answered && rule->ours) {
        tasks::StartTask(ex, removeUnanswered(key, rule->id), "hostfwd rule removal",
                           tasks::TaskOwner::Service(logger));
      }
      break;
    case lease::TargetEnd::Unknown:
      break;
  }
}

asio::awaitable<void> QemuHostFwd::Impl::removeUnanswered(Key key, std::uint64_t id) {
  runtime::LiveTask task("hostfwd rule removal", std::string(net::Name(key.first)) + " " + std::to_string(key.second));
  task.Waiting("monitor");
  co_await turns->Take("", false);
  const MonitorTurns::Held turn(*turns);
  // A client may have come for the port while this waited for its turn: then no session at all.
  const Rule* rule = find(key);
  if (!rule || rule->id != id || rule->users != 0 || rule->answered || rule->removing) co_return;
  if (auto err = co_await qemuApi->Connect()) {
    logger.Error("fail to connect to Qemu HMP", {log::Err(*err)});
    co_return;
  }
  // Nobody served by the rule: the guest refused the port, which is answered at once for a while.
  rule = find(key);
  if (rule && rule->id == id && rule->users == 0 && !rule->answered) {
    runtime::MaybeError failed = co_await removeRule(key, "unanswered");
    if (!failed) refused(key, Error{"the guest refused the port"});
  }
  if (auto err = co_await qemuApi->Disconnect()) logger.Error("failed to disconnect Qemu HMP", {log::Err(*err)});
}

std::optional<int> QemuHostFwd::Impl::HostPort(net::Proto proto, int guestPort) const {
  const Rule* rule = find({proto, guestPort});
  if (!rule) return std::nullopt;
  return rule->hostPort;
}

HostForwardPorts QemuHostFwd::Impl::HostForwardInfo() const {
  HostForwardPorts ports;
  for (const auto& [key, rule] : rules) (key.first == net::Proto::Tcp ? ports.tcp : ports.udp).push_back(key.second);
  return ports;
}

std::vector<RuleInfo> QemuHostFwd::Impl::Rules() const {
  std::vector<RuleInfo> out;
  for (const auto& [key, rule] : rules) {
    out.push_back({key.first, key.second, rule.hostPort, rule.hostAddr, rule.users, rule.ours});
  }
  return out;
}

QemuHostFwd::QemuHostFwd(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi, std::size_t maxRules,
                         bool loopbackRules)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(qemuApi), maxRules, loopbackRules)) {}

QemuHostFwd::~QemuHostFwd() = default;

asio::awaitable<runtime::MaybeError> QemuHostFwd::HostForwardAdd(std::string network, std::string addr) {
  return impl_->HostForwardAdd(std::move(network), std::move(addr));
}

asio::awaitable<std::optional<RuleUse>> QemuHostFwd::Acquire(net::Proto proto, int guestPort, std::string vmAddr,
                                                             lease::Requester asker) {
  return impl_->Acquire(proto, guestPort, std::move(vmAddr), std::move(asker));
}

void QemuHostFwd::MarkAnswered(const RuleUse& use) { impl_->MarkAnswered(use); }
void QemuHostFwd::Release(const RuleUse& use, lease::TargetEnd end) { impl_->Release(use, end); }
std::optional<int> QemuHostFwd::HostPort(net::Proto proto, int guestPort) const {
  return impl_->HostPort(proto, guestPort);
}
bool QemuHostFwd::ListensAt(net::Proto proto, const asio::ip::address& addr, int hostPort) const {
  return impl_->ListensAt(proto, addr, hostPort);
}
bool QemuHostFwd::Forwarded(net::Proto proto, int guestPort) const { return HostPort(proto, guestPort).has_value(); }
HostForwardPorts QemuHostFwd::HostForwardInfo() const { return impl_->HostForwardInfo(); }
std::vector<RuleInfo> QemuHostFwd::Rules() const { return impl_->Rules(); }
void QemuHostFwd::SetRefusalHold(std::chrono::steady_clock::duration hold) { impl_->refusalHold = hold; }
void QemuHostFwd::SetTurnCaps(TurnCaps caps) { impl_->turns = std::make_unique<MonitorTurns>(impl_->ex, caps); }

std::string RulesReport(const std::vector<RuleInfo>& rules) {
  std::string text = "== host forwards (guest port -> host address)\n";
  for (const auto& r : rules) {
    text += std::string(net::Name(r.proto)) + " " + std::to_string(r.guestPort) + " -> " +
            net::JoinHostPort(r.hostAddr, std::to_string(r.hostPort)) + " (" + std::to_string(r.users) + " in use" +
            (r.ours ? "" : ", not made here") + ")\n";
  }
  return text + "\n";
}

runtime::Result<std::unique_ptr<QemuHostFwd>> NewQemuHostFwdService(asio::any_io_executor ex,
                                                                    std::chrono::milliseconds responseTimeout,
                                                                    std::size_t maxRules) {
  auto api = NewSocketQmp(ex, "tcp", protocol::MonitorAddress(), responseTimeout);
  if (!api) return std::unexpected(api.error());
  return std::make_unique<QemuHostFwd>(std::move(ex), std::move(*api), maxRules);
}

}  // namespace ondavel::qemu
