// Where the guest is in QEMU's user network: VM_ADDR when set, else, with a libvirt domain, the
// guest QEMU's DHCP gives its user interface, else the designed address.
#pragma once

#include <string>

#include "settings/settings.hpp"

namespace ondavel::app {

// The address QEMU's DHCP hands out first on the network of the README's QEMU options.
inline constexpr const char* kDesignedGuestAddress = "20.20.20.21";

// A libvirt domain's XML is read once here, before serving: a domain libvirt does not know, or one
// without a user interface, is of no use and stops the start (a Fatal line).
std::string GuestAddress(const settings::Settings& s);

}  // namespace ondavel::app
