// A libvirt domain as the monitor, against the whole binary and libvirt's in-process test driver
// (no daemon): the domain's user interface read at start, a stopped domain, a command refused.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "loopback_peers.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;

// Domains of libvirt's test driver: running ones unless their run state says shut off (5).
constexpr const char* kNode = R"(<node>
  <domain type='test'><name>uservm</name><memory>65536</memory><os><type>hvm</type></os>
    <devices><interface type='user'><ip family='ipv4' address='20.20.20.0' prefix='24'/></interface></devices>
  </domain>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>stoppedvm</name><memory>65536</memory><os><type>hvm</type></os>
    <devices><interface type='user'/></devices><test:runstate>5</test:runstate>
  </domain>
  <domain type='test'><name>bridgedvm</name><memory>65536</memory><os><type>hvm</type></os>
    <devices><interface type='network'><source network='default'/></interface></devices>
  </domain>
</node>
)";

class LibvirtMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ondavel-libvirt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    std::ofstream(folder + "/node.xml") << kNode;
  }
  void TearDown() override {
    std::remove((folder + "/node.xml").c_str());
    rmdir(folder.c_str());
  }
  ProcessOptions Options(const std::string& domain) const {
    ProcessOptions o;
    o.env["ONDAVEL_LIBVIRT_DOMAIN"] = domain;
    o.env["LIBVIRT_DEFAULT_URI"] = "test://" + folder + "/node.xml";
    o.unsetEnv.push_back("VM_ADDR");
    return o;
  }
  std::string folder;
};

TEST_F(LibvirtMonitor, StartTakesTheDomainsUserInterface) {
  struct Case {
    const char* domain;
    const char* vmAddr;   // nullptr: unset
    int status;           // -1: it serves
    const char* message;  // the line that says so
    const char* guest;
  } cases[] = {
      {"uservm", nullptr, -1, "libvirt domain as monitor", "20.20.20.15"},
      {"stoppedvm", nullptr, -1, "libvirt domain as monitor", "10.0.2.15"},
      {"uservm", "20.20.20.21", -1, "libvirt domain as monitor", "20.20.20.21"},
      {"bridgedvm", nullptr, 1, "domain bridgedvm has no user-mode interface", nullptr},
      {"nosuchvm", nullptr, 1, "failed to read libvirt domain", nullptr},
  };
  for (const auto& c : cases) {
    ProcessOptions o = Options(c.domain);
    if (c.vmAddr) o.env["VM_ADDR"] = c.vmAddr;
    ServiceProcess service(o);
    if (c.status >= 0) {
      EXPECT_EQ(service.WaitExit(), c.status) << c.domain;
      auto fatal = service.LinesWithMessage(c.message);
      ASSERT_EQ(fatal.size(), 1u) << c.domain;
      EXPECT_EQ(fatal[0].level, "FATAL");
      EXPECT_TRUE(service.LinesWithMessage("setup tcp forwarder").empty()) << c.domain;
      continue;
    }
    ASSERT_TRUE(service.WaitReady()) << c.domain;
    auto line = service.WaitForMessage(c.message);
    ASSERT_TRUE(line) << c.domain;
    EXPECT_EQ(line->Field("guest"), c.guest) << c.domain;
    EXPECT_EQ(line->Field("netdev"), "hostnet0") << c.domain;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0) << c.domain;
  }
}

// Clients of a domain that is not running are closed, with one warning however many come; a
// domain whose driver refuses monitor commands closes its clients too; the service goes on.
TEST_F(LibvirtMonitor, ClientsOfADomainThatCannotServeAreClosed) {
  struct Case {
    const char* domain;
    const char* logged;
    std::size_t times;
  } cases[] = {
      {"stoppedvm", "libvirt domain not serving", 1},
      {"uservm", "failed to execute hostfwd_add", 2},
  };
  for (const auto& c : cases) {
    ServiceProcess service(Options(c.domain));
    ASSERT_TRUE(service.WaitReady()) << c.domain;
    for (std::uint16_t port : {8080, 8081}) {
      Fd client = TcpConnect(kServicePort);
      ASSERT_TRUE(client.valid()) << c.domain << " " << port << ": " << service.Output();
      ASSERT_TRUE(SendAll(client.get(), WithHeader(port, "ping")));
      EXPECT_TRUE(WaitClosed(client.get())) << c.domain << " " << port;
    }
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0) << c.domain;  // every line read
    EXPECT_EQ(service.LinesWithMessage(c.logged).size(), c.times) << c.domain;
  }
}

}  // namespace
}  // namespace ondavel::testing
