// The two transport protocols the service forwards, as a type rather than the texts "tcp" and "udp".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ondavel::net {

enum class Proto : std::uint8_t { Tcp, Udp };

// "tcp" or "udp": the network name of logs and monitor rules.
constexpr std::string_view Name(Proto proto) { return proto == Proto::Tcp ? "tcp" : "udp"; }

constexpr std::optional<Proto> ProtoNamed(std::string_view network) {
  if (network == "tcp") return Proto::Tcp;
  if (network == "udp") return Proto::Udp;
  return std::nullopt;
}

}  // namespace ondavel::net
