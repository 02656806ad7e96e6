// Which interface of a libvirt domain the rules go to, and where QEMU's DHCP puts the guest.
#include "qemu/domain_xml.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ondavel::qemu {
namespace {

// Wraps interface elements in the least domain document the cases need. Rows about a missing
// devices element, broken XML or another root element write their whole text themselves.
std::string Domain(const std::string& devices) {
  return "<domain type='kvm'><name>vm</name><devices>" + devices + "</devices></domain>";
}

TEST(DomainXml, UserInterfaceNetdevAndGuestAddress) {
  struct Case {
    const char* name;
    std::string xml;
    // The netdev is "host" plus the interface's alias. A stopped domain may have no alias, and
    // then the place among all interfaces counts from 0, other types included: a user interface
    // after a network one is hostnet1.
    const char* netdev;  // nullptr: an error whose text is `error`
    const char* guest;
    // Rows that expect success leave this out, which makes it null.
    const char* error;
  } cases[] = {
      {"default network, running", Domain("<interface type='user'><mac address='52:54:00:12:34:56'/>"
                                          "<model type='e1000'/><alias name='net0'/></interface>"),
       "hostnet0", "10.0.2.15"},
      {"ip with prefix", Domain("<interface type='user'><ip family='ipv4' address='20.20.20.0' prefix='24'/>"
                                "<alias name='net0'/></interface>"),
       "hostnet0", "20.20.20.15"},
      {"ip with prefix, host part given", Domain("<interface type='user'>"
                                                 "<ip family='ipv4' address='192.168.77.9' prefix='26'/></interface>"),
       "hostnet0", "192.168.77.15"},
      {"ip without prefix is classful", Domain("<interface type='user'><ip address='20.20.20.0'/></interface>"),
       "hostnet0", "20.0.0.15"},
      {"ip without prefix, class C", Domain("<interface type='user'><ip address='192.168.5.0'/></interface>"),
       "hostnet0", "192.168.5.15"},
      {"an IPv6 ip is not the guest's IPv4 network",
       Domain("<interface type='user'><ip family='ipv6' address='fd00::' prefix='64'/></interface>"), "hostnet0",
       "10.0.2.15"},
      {"user alias", Domain("<interface type='user'><alias name='ua-lab'/></interface>"), "hostua-lab",
       "10.0.2.15"},
      {"several interfaces: the user one, by its place when stopped",
       Domain("<interface type='network'><source network='default'/></interface>"
              "<interface type='user'><ip family='ipv4' address='10.9.0.0' prefix='16'/></interface>"),
       "hostnet1", "10.9.0.15"},
      {"several interfaces: the user one, by its alias when running",
       Domain("<interface type='bridge'><alias name='net0'/></interface>"
              "<interface type='user'><alias name='net1'/></interface>"
              "<interface type='user'><alias name='net2'/></interface>"),
       "hostnet1", "10.0.2.15"},
      {"passt backend skipped for a later user interface",
       Domain("<interface type='user'><backend type='passt'/><alias name='net0'/></interface>"
              "<interface type='user'><alias name='net1'/></interface>"),
       "hostnet1", "10.0.2.15"},
      {"passt only", Domain("<interface type='user'><backend type='passt'/></interface>"), nullptr, nullptr,
       "domain vm has no user-mode interface"},
      {"no user interface", Domain("<interface type='network'><source network='default'/></interface>"), nullptr,
       nullptr, "domain vm has no user-mode interface"},
      {"no devices", "<domain type='kvm'><name>vm</name></domain>", nullptr, nullptr,
       "domain vm has no user-mode interface"},
      {"prefix out of range", Domain("<interface type='user'><ip address='10.0.0.0' prefix='31'/></interface>"),
       nullptr, nullptr, "domain vm: user interface prefix 31 is unusable"},
      {"not XML", "<domain", nullptr, nullptr, "domain vm: its description is not a domain's XML"},
      {"not a domain", "<network><name>default</name></network>", nullptr, nullptr,
       "domain vm: its description is not a domain's XML"},
  };
  for (const auto& c : cases) {
    // The second argument names the domain in error texts, so even a document that does not parse
    // is reported as "domain vm".
    auto found = UserInterfaceOf(c.xml, "vm");
    if (!c.netdev) {
      // A failed ASSERT ends the whole test, so the rows after it are not tried.
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().text, c.error) << c.name;
      continue;
    }
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a good result.
    ASSERT_TRUE(found) << c.name << ": " << found.error().text;
    EXPECT_EQ(found->netdev, c.netdev) << c.name;
    EXPECT_EQ(found->guest.to_string(), c.guest) << c.name;
  }
}

}  // namespace
}  // namespace ondavel::qemu
