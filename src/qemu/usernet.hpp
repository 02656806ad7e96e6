// Reading the host-forward rules out of the text QEMU prints for "info usernet".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/proto.hpp"

namespace ondavel::qemu {

// One HOST_FORWARD row: `hostAddr` is "*" for a rule on every host address.
struct UsernetRule {
  net::Proto proto;
  std::string hostAddr;
  int hostPort = 0;
  std::string guestAddr;
  int guestPort = 0;

  bool operator==(const UsernetRule&) const = default;
};

// Every host-forward rule listed, in the order QEMU prints them; other rows are skipped.
std::vector<UsernetRule> ParseUsernetRules(std::string_view usernet);

// The first rule of `proto` to guestAddr:guestPort that listens on `hostAddr` ("*" for every host
// address), or on any host address and port when none is given; in the text, or in its rules as read.
std::optional<UsernetRule> FindRuleTo(std::string_view usernet, net::Proto proto, std::string_view guestAddr,
                                      int guestPort, std::optional<std::string_view> hostAddr = std::nullopt);
std::optional<UsernetRule> FindRuleTo(const std::vector<UsernetRule>& rules, net::Proto proto,
                                      std::string_view guestAddr, int guestPort,
                                      std::optional<std::string_view> hostAddr = std::nullopt);

// True when the text lists a rule of `proto` from `hostPort` to guestAddr:guestPort, whatever host
// address it listens on.
bool UsernetListsRule(std::string_view usernet, net::Proto proto, int hostPort, std::string_view guestAddr,
                      int guestPort);

}  // namespace ondavel::qemu
