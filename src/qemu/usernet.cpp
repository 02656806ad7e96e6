/*
 * Parses QEMU's table text into rules and searches them linearly. Both the text form of FindRuleTo
 * and UsernetListsRule parse the whole text again on each call, so several lookups in one text are
 * cheaper through ParseUsernetRules and the vector form.
 */
#include "qemu/usernet.hpp"

#include <algorithm>
#include <sstream>

#include "net/host_port.hpp"

namespace ondavel::qemu {

std::vector<UsernetRule> ParseUsernetRules(std::string_view usernet) {
  // Rows: Protocol[State] FD SourceAddress Port DestAddress Port RecvQ SendQ
  std::vector<UsernetRule> rules;
  std::istringstream rows{std::string(usernet)};
  for (std::string row; std::getline(rows, row);) {
    std::istringstream cols(row);
    std::string kind, fd, srcAddr, srcPort, dstAddr, dstPort;
    // A row with fewer than six columns is skipped here; whatever follows the sixth, such as the
    // queue sizes, is left unread.
    if (!(cols >> kind >> fd >> srcAddr >> srcPort >> dstAddr >> dstPort)) continue;
    std::optional<net::Proto> proto;
    // The whole word must match: a row in another state, say TCP[ESTABLISHED], leaves proto empty
    // and is dropped below.
    if (kind == "TCP[HOST_FORWARD]") proto = net::Proto::Tcp;
    if (kind == "UDP[HOST_FORWARD]") proto = net::Proto::Udp;
    auto hostPort = net::ParsePort(srcPort);
    auto guestPort = net::ParsePort(dstPort);
    if (!proto || !hostPort || !guestPort) continue;
    rules.push_back(UsernetRule{*proto, srcAddr, *hostPort, dstAddr, *guestPort});
  }
  return rules;
}

std::optional<UsernetRule> FindRuleTo(std::string_view usernet, net::Proto proto, std::string_view guestAddr,
                                      int guestPort, std::optional<std::string_view> hostAddr) {
  return FindRuleTo(ParseUsernetRules(usernet), proto, guestAddr, guestPort, hostAddr);
}

std::optional<UsernetRule> FindRuleTo(const std::vector<UsernetRule>& rules, net::Proto proto,
                                      std::string_view guestAddr, int guestPort,
                                      std::optional<std::string_view> hostAddr) {
  for (const auto& rule : rules) {
    // A given hostAddr is compared as text, so asking for one specific address does not find a
    // rule listening on "*".
    if (rule.proto == proto && rule.guestAddr == guestAddr && rule.guestPort == guestPort &&
        (!hostAddr || rule.hostAddr == *hostAddr)) {
      return rule;
    }
  }
  return std::nullopt;
}

bool UsernetListsRule(std::string_view usernet, net::Proto proto, int hostPort, std::string_view guestAddr,
                      int guestPort) {
  // Here the host port decides and the host address is ignored, the reverse of what FindRuleTo can
  // filter on.
  return std::ranges::any_of(ParseUsernetRules(usernet), [&](const UsernetRule& rule) {
    return rule.proto == proto && rule.hostPort == hostPort && rule.guestAddr == guestAddr &&
           rule.guestPort == guestPort;
  });
}

}  // namespace ondavel::qemu
