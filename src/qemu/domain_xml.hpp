// What the service needs of a libvirt domain's XML: its user-mode interface, the netdev QEMU knows
// it by and the address QEMU's DHCP gives the guest there.
#pragma once

#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "runtime/error.hpp"

namespace ondavel::qemu {

struct UserInterface {
  std::string netdev;          // "host" + the device alias: "hostnet0" by default
  asio::ip::address_v4 guest;  // the network + 15, QEMU's first DHCP lease (10.0.2.15 by default)
};

// The domain's first user-mode interface. One on the passt backend does not count: QEMU's
// hostfwd_add never reaches it. An interface without an alias (a domain that is not running) is
// named by its place among the domain's interfaces, as libvirt names it at start.
runtime::Result<UserInterface> UserInterfaceOf(std::string_view xml, std::string_view domain);

}  // namespace ondavel::qemu
