#include "app/guest_address.hpp"

#include "app/main_log.hpp"
#include "qemu/domain_xml.hpp"
#include "qemu/libvirt_domain.hpp"

namespace ondavel::app {

// A libvirt domain says which user interface the rules go to, and, unless VM_ADDR is set, where
// QEMU's DHCP puts the guest.
std::string GuestAddress(const settings::Settings& s) {
  std::string guest = s.vmAddr.value_or(kDesignedGuestAddress);
  if (!s.libvirtDomain) return guest;
  const log::Logger& logger = MainLog();
  const std::string& domain = *s.libvirtDomain;
  auto xml = qemu::ReadDomainXml(domain);
  if (!xml) logger.Fatal("failed to read libvirt domain", {log::String("domain", domain), log::Err(xml.error())});
  auto found = qemu::UserInterfaceOf(*xml, domain);
  if (!found) logger.Fatal(found.error().text, {log::String("domain", domain)});
  if (!s.vmAddr) guest = found->guest.to_string();
  logger.Info("libvirt domain as monitor", {log::String("domain", domain), log::String("netdev", found->netdev),
                                            log::String("guest", guest)});
  return guest;
}

}  // namespace ondavel::app
