// What the service, its client and QEMU agree on: the service port, where QEMU's monitor listens, the
// host-side ports no rule is ever made for, and the two-byte port header a TCP client sends first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/proto.hpp"

namespace ondavel::protocol {

// TCP clients name their guest port here; UDP clients send here from the guest port.
inline constexpr std::uint16_t kServicePort = 49199;

// The largest datagram the service carries, the largest UDP payload over IPv4 (its flows reach QEMU
// over IPv4): a larger one, as IPv6 allows, would arrive cut.
inline constexpr std::size_t kLargestDatagram = 65507;

// QEMU's QMP monitor, as QEMU is started with -qmp tcp:127.0.0.1:49200.
inline constexpr std::string_view kMonitorHost = "127.0.0.1";
inline constexpr std::uint16_t kMonitorPort = 49200;

// "127.0.0.1:49200", as the monitor connection dials and logs it.
inline std::string MonitorAddress() { return std::string(kMonitorHost) + ":" + std::to_string(kMonitorPort); }

// Ports of the host side: forwarding them into the guest would take them from the host.
inline constexpr std::array<int, 5> TcpHostFwdBlackList{kMonitorPort, 5006, 5700, 8006, kServicePort};
inline constexpr std::array<int, 1> UdpHostFwdBlackList{kServicePort};

// True when the port is in the protocol's exclusion list.
constexpr bool blacklistCheck(net::Proto proto, int port) {
  for (int excluded : proto == net::Proto::Tcp ? std::span<const int>(TcpHostFwdBlackList)
                                               : std::span<const int>(UdpHostFwdBlackList)) {
    if (excluded == port) return true;
  }
  return false;
}

// The guest port, least significant byte first.
inline constexpr std::size_t kHeaderSize = 2;
using Header = std::array<unsigned char, kHeaderSize>;

constexpr Header EncodeHeader(std::uint16_t guestPort) {
  return {static_cast<unsigned char>(guestPort & 0xff), static_cast<unsigned char>(guestPort >> 8)};
}

constexpr std::uint16_t DecodeHeader(std::span<const unsigned char, kHeaderSize> header) {
  return static_cast<std::uint16_t>(header[0] | header[1] << 8);
}

}  // namespace ondavel::protocol
