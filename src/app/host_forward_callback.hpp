// The service's host-forward callback: the registry, as the forwarders ask for it.
#pragma once

#include <memory>
#include <string>

#include "lease/lease.hpp"
#include "qemu/hostfwd.hpp"

namespace ondavel {

// Joins `vmAddr` and the guest port, has the registry make the rule and hands out a lease on it.
// The registry must outlive the callback; a lease that ends after the registry (frames destroyed
// as the process stops) tells nobody.
lease::QemuHostForwardFunc QemuHMPServiceCallback(std::shared_ptr<qemu::QemuHostFwd> hostfwd, std::string vmAddr);

}  // namespace ondavel
