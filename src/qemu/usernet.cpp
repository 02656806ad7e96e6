#include "qemu/usernet.hpp"

#include <charconv>
#include <sstream>

namespace ondavel::qemu {

namespace {

std::optional<int> portOf(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::vector<UsernetRule> ParseUsernetRules(std::string_view usernet) {
  // Rows: Protocol[State] FD SourceAddress Port DestAddress Port RecvQ SendQ
  std::vector<UsernetRule> rules;
  std::istringstream rows{std::string(usernet)};
  for (std::string row; std::getline(rows, row);) {
    std::istringstream cols(row);
    std::string kind, fd, srcAddr, srcPort, dstAddr, dstPort;
    if (!(cols >> kind >> fd >> srcAddr >> srcPort >> dstAddr >> dstPort)) continue;
    std::optional<net::Proto> proto;
    if (kind == "TCP[HOST_FORWARD]") proto = net::Proto::Tcp;
    if (kind == "UDP[HOST_FORWARD]") proto = net::Proto::Udp;
    auto hostPort = portOf(srcPort);
    auto guestPort = portOf(dstPort);
    if (!proto || !hostPort || !guestPort) continue;
    rules.push_back(UsernetRule{*proto, srcAddr, *hostPort, dstAddr, *guestPort});
  }
  return rules;
}

std::optional<UsernetRule> FindRuleTo(std::string_view usernet, net::Proto proto, std::string_view guestAddr,
                                      int guestPort) {
  for (auto& rule : ParseUsernetRules(usernet)) {
    if (rule.proto == proto && rule.guestAddr == guestAddr && rule.guestPort == guestPort) return rule;
  }
  return std::nullopt;
}

bool UsernetListsRule(std::string_view usernet, std::string_view network, int hostPort, std::string_view guestAddr,
                      int guestPort) {
  auto proto = net::ProtoNamed(network);
  if (!proto) return false;
  for (const auto& rule : ParseUsernetRules(usernet)) {
    if (rule.proto == *proto && rule.hostPort == hostPort && rule.guestAddr == guestAddr &&
        rule.guestPort == guestPort) {
      return true;
    }
  }
  return false;
}

}  // namespace ondavel::qemu
