// The settings: every accepted form and every refused one, the switches, and where they are documented.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/admission.hpp"
#include "async_run.hpp"
#include "lease/lease.hpp"
#include "net/address.hpp"
#include "protocol.hpp"
#include "runtime/counters.hpp"
#include "settings/listen_addresses.hpp"
#include "settings/metrics_address.hpp"
#include "settings/port_set.hpp"
#include "settings/settings.hpp"

namespace ondavel::settings {
namespace {

TEST(ListenAddresses, GoodValues) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // address and port of each entry
  };
  const std::vector<Case> cases{
      // Without a port: the designed service port.
      {"127.0.0.1", {"127.0.0.1:49199"}},
      {"[::1]", {"[::1]:49199"}},
      {"192.0.2.1,[::1]", {"192.0.2.1:49199", "[::1]:49199"}},
      {" 192.0.2.1 , 0.0.0.0 ", {"192.0.2.1:49199", "0.0.0.0:49199"}},
      {"[::]", {"[::]:49199"}},
      {"[2001:db8::7]", {"[2001:db8::7]:49199"}},
      // With one.
      {"127.0.0.1:49210", {"127.0.0.1:49210"}},
      {"[::1]:49210", {"[::1]:49210"}},
      {"[2001:db8::1]:1", {"[2001:db8::1]:1"}},
      {"192.0.2.1:65535", {"192.0.2.1:65535"}},
      {"127.0.0.1:08080", {"127.0.0.1:8080"}},
      {"127.0.0.1:49199", {"127.0.0.1:49199"}},
      // Mixed, and one address at two ports.
      {"127.0.0.1:49210, [::1], 192.0.2.1:49211 ,[::1]:49210",
       {"127.0.0.1:49210", "[::1]:49199", "192.0.2.1:49211", "[::1]:49210"}},
      {"127.0.0.1:49210,127.0.0.1", {"127.0.0.1:49210", "127.0.0.1:49199"}},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddresses(c.text);
    // ASSERT leaves the whole test on failure, so the value below is not read from a failed parse.
    // The streamed message is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(net::AddrText(a.address, a.port));
    EXPECT_EQ(texts, c.want) << c.text;
  }
}

TEST(ListenAddresses, BadValues) {
  for (const std::string text :
       {"", ",", "127.0.0.1,", "::1", "[127.0.0.1]", "localhost", "[::1", "::1]", "256.0.0.1", "1.2.3",
        "127.0.0.1,127.0.0.1", "[fe80::1%lo]",
        // Ports: zero, too large, junk, missing.
        "127.0.0.1:0", "[::1]:0", "127.0.0.1:65536", "[::1]:99999", "127.0.0.1:", "[::1]:", "127.0.0.1:abc",
        "127.0.0.1:49a", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:49210:1",
        // Brackets and addresses around a port.
        "[::1]49210", "[::1:49210", "::1]:49210", "::1:49210", "[127.0.0.1]:49210", "localhost:49210",
        ":49210", "[]:49210", "[fe80::1%lo]:49210",
        // The same socket twice, written two ways.
        "127.0.0.1,127.0.0.1:49199", "[::1]:49210, [::1]:49210"}) {
    auto got = ParseListenAddresses(text);
    EXPECT_FALSE(got) << '"' << text << "\" accepted";
  }
  // The reason names the item and what is wrong with it.
  for (const auto& [text, says] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:0", "\"127.0.0.1:0\": the port is not a number from 1 to 65535"},
           {"192.0.2.1,[::1]:65536", "\"[::1]:65536\": the port is not a number from 1 to 65535"},
           {"[::1:49210", "\"[::1:49210\" is not ADDRESS or ADDRESS:PORT (an IPv6 address in brackets)"},
           {"[127.0.0.1]:49210", "\"[127.0.0.1]:49210\": an IPv6 address goes in brackets, an IPv4 one without"},
           {"127.0.0.1, 127.0.0.1:49199", "\"127.0.0.1:49199\" is named twice"}}) {
    // The message quotes just the offending item, without the space that followed the comma. In
    // the last row the first item has already taken port 49199 by default, so the second, which
    // spells that port out, is the repeat.
    auto got = ParseListenAddresses(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, says);
  }
}

// Ports come out in order of first appearance, not sorted: 49210, then 49199 from the entry
// without a port, then 49211, with the second 49210 dropped.
TEST(ListenAddresses, ServicePortsEachOnce) {
  const std::vector<std::pair<std::string, std::vector<std::uint16_t>>> cases{
      {"", {49199}},  // unset: the wildcard address at the designed port
      {"192.0.2.1,[::1]", {49199}},
      {"127.0.0.1:49210", {49210}},
      {"127.0.0.1:49210,[::1],192.0.2.1:49210,[::1]:49211", {49210, 49199, 49211}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<ListenAddress> listen;
    // The empty text skips the parser, which refuses it, and leaves an empty list to stand for the
    // unset variable. The result is dereferenced unchecked, so a non-empty text added to this
    // table has to be a valid one.
    if (!text.empty()) listen = *ParseListenAddresses(text);
    EXPECT_EQ(ServicePorts(listen), want) << text;
  }
}

// A rule for a port the service listens on would lead clients back into the service: whatever
// port each listen entry has, no client may have it asked for, TCP or UDP.
TEST(ListenAddresses, ServicePortsAreNeverAskedFor) {
  struct Case {
    std::string listen;
    net::Proto proto;
    int guestPort;
    // Whether the wrapped function is reached; the lease, the call count and the refusal counter
    // are all checked against it.
    bool asked;
  };
  using enum net::Proto;
  // Rows come in contrasts: guest port 49210 passes while nothing is set and is refused for both
  // protocols once the service listens there. With several entries, each entry's port is refused
  // and the unused neighbour 49212 still passes.
  const std::vector<Case> cases{
      {"", Tcp, 49210, true},
      {"", Udp, 49210, true},
      {"127.0.0.1:49210", Tcp, 49210, false},
      {"127.0.0.1:49210", Udp, 49210, false},
      {"127.0.0.1:49210", Tcp, 49199, false},  // the designed port stays a port of the host side
      {"127.0.0.1:49210", Tcp, 80, true},
      {"127.0.0.1:49210", Udp, 49211, true},
      {"127.0.0.1:49210,[::1]:49211,192.0.2.1", Udp, 49211, false},
      {"127.0.0.1:49210,[::1]:49211,192.0.2.1", Tcp, 49210, false},
      {"127.0.0.1:49210,[::1]:49211,192.0.2.1", Tcp, 49212, true},
      // The monitor's port is kept from TCP only, but a service there needs UDP kept too.
      {"", Udp, protocol::kMonitorPort, true},
      {"127.0.0.1:" + std::to_string(protocol::kMonitorPort), Udp, protocol::kMonitorPort, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + (c.proto == Tcp ? " tcp " : " udp ") + std::to_string(c.guestPort));
    // Answers for one variable and leaves the others unset. The name is made a string first,
    // because comparing two char pointers would compare addresses and not text.
    auto s = ReadSettings([&](const char* name) -> const char* {
      return std::string(name) == "ONDAVEL_LISTEN" ? c.listen.c_str() : nullptr;
    });
    ASSERT_TRUE(s);
    int asked = 0;
    // Counts its calls and always grants a lease, so an empty result below can only come from the
    // admission wrapper. The counter is captured by reference and is declared inside the loop, so
    // each case starts from zero.
    lease::QemuHostForwardFunc inner = [&](net::Proto, int, lease::Requester)
        -> asio::awaitable<std::optional<lease::TargetLease>> {
      ++asked;
      co_return std::optional<lease::TargetLease>(std::in_place, 40000, nullptr);
    };
    auto admitted = app::Admitted(inner, *s);
    // The counter is shared by the whole process and keeps what earlier cases and tests added, so
    // only the difference across this one call means anything.
    const auto excludedBefore = runtime::GlobalCounters().refusedExcluded.load();
    auto lease = testing::Await(io, admitted(c.proto, c.guestPort, nullptr));
    EXPECT_EQ(lease.has_value(), c.asked);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(runtime::GlobalCounters().refusedExcluded.load() - excludedBefore, c.asked ? 0 : 1);
  }
}

// The ports probed sit on and just beside the ends of each range: for 8000-8999, both ends are in
// while 7999 and 9000 are out. A range may have equal ends, items may come in any order, and 080
// means 80.
TEST(PortSet, GoodValues) {
  struct Case {
    std::string text;
    std::vector<int> in, out;
  };
  const std::vector<Case> cases{
      {"22", {22}, {0, 21, 23, 49199}},  // 49199: a port far from the one listed
      {"22,80,443,8000-8999", {22, 80, 443, 8000, 8500, 8999}, {23, 79, 7999, 9000, 65535}},
      {" 53 , 1-3 ", {1, 2, 3, 53}, {0, 4, 52, 54}},
      {"65535,1", {1, 65535}, {2, 65534}},
      {"100-100", {100}, {99, 101}},
      {"080", {80}, {8}},
  };
  for (const auto& c : cases) {
    auto set = PortSet::Parse(c.text);
    ASSERT_TRUE(set) << c.text << ": " << set.error().text;
    for (int p : c.in) EXPECT_TRUE(set->Contains(p)) << c.text << " lacks " << p;
    for (int p : c.out) EXPECT_FALSE(set->Contains(p)) << c.text << " has " << p;
  }
  // Contains takes an int, so callers can hand it numbers that are no port. Even the fullest set
  // has to answer false for them rather than wrap around: 65536 cut to 16 bits would be 0, and -1
  // would be 65535.
  EXPECT_FALSE(PortSet::Parse("1-65535")->Contains(-1));
  EXPECT_FALSE(PortSet::Parse("1-65535")->Contains(65536));
}

// Empty items, reversed ranges, signs, hex and inner spaces are each refused, not repaired. The
// last value does not fit in 64 bits, so a number that overflows has to be an error and not some
// wrapped port.
TEST(PortSet, BadValues) {
  for (const std::string text : {"", "0", "65536", "-1", "22,", ",22", "22,,80", "a", "22a", "8999-8000", "1-",
                                 "-5", "1-2-3", "22 80", "+22", "0x16", "99999999999999999999"}) {
    auto got = PortSet::Parse(text);
    EXPECT_FALSE(got) << '"' << text << "\" accepted";
  }
}

TEST(MetricsAddress, GoodAndBadValues) {
  auto v4 = ParseMetricsAddress("127.0.0.1:9100");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 9100);
  auto v6 = ParseMetricsAddress("[::1]:9100");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "::1");
  for (const std::string text : {"", "127.0.0.1", ":9100", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                                 "::1:9100", "[127.0.0.1]:9100", "localhost:9100", "127.0.0.1:91a",
                                 "[::1]9100"}) {
    EXPECT_FALSE(ParseMetricsAddress(text)) << '"' << text << "\" accepted";
  }
}

TEST(OperatorSettings, NoneSetIsTheDesignedService) {
  auto s = ReadSettings([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(s);
  // An empty list is how an unset variable shows; ServicePorts turns it into the one port 49199.
  EXPECT_TRUE(s->listen.empty());
  EXPECT_FALSE(s->ports);
  EXPECT_FALSE(s->loopbackRules);
  EXPECT_FALSE(s->accessLog);
  EXPECT_FALSE(s->metrics);
}

TEST(OperatorSettings, ReadsEachAndNamesTheBadOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string badName;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{{"ONDAVEL_LISTEN", "127.0.0.1"}, {"ONDAVEL_PORTS", "22"}, {"ONDAVEL_METRICS", "127.0.0.1:9100"}}, ""},
      {{{"ONDAVEL_LISTEN", ""}, {"ONDAVEL_PORTS", ""}}, ""},  // set but empty: unset
      {{{"ONDAVEL_LISTEN", "127.0.0.1:49210,[::1]:49210,192.0.2.1"}}, ""},
      {{{"ONDAVEL_LISTEN", "::1"}}, "ONDAVEL_LISTEN"},
      {{{"ONDAVEL_LISTEN", "127.0.0.1:0"}}, "ONDAVEL_LISTEN"},
      {{{"ONDAVEL_PORTS", "22-"}}, "ONDAVEL_PORTS"},
      {{{"ONDAVEL_METRICS", "9100"}}, "ONDAVEL_METRICS"},
      // Ports the service or QEMU's monitor listen on: taken first, the other could not start.
      {{{"ONDAVEL_METRICS", "127.0.0.1:49200"}}, "ONDAVEL_METRICS"},
      {{{"ONDAVEL_METRICS", "[::1]:49199"}}, "ONDAVEL_METRICS"},
      {{{"ONDAVEL_LISTEN", "127.0.0.1:49210"}, {"ONDAVEL_METRICS", "127.0.0.2:49210"}}, "ONDAVEL_METRICS"},
      {{{"ONDAVEL_LISTEN", "127.0.0.1:49210"}, {"ONDAVEL_METRICS", "127.0.0.1:49199"}}, ""},
  };
  for (const auto& c : cases) {
    // The pointer handed out belongs to a string in the case's map, which stays alive and
    // unchanged for the whole call.
    auto s = ReadSettings([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.badName.empty()) {
      EXPECT_TRUE(s) << s.error().name << ": " << s.error().reason;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().name, c.badName);
      // The error carries the text as it was set, so it can be compared with the map entry
      // directly.
      EXPECT_EQ(s.error().value, c.env.at(c.badName));
    }
  }
}

// Any value other than a lone lowercase y leaves the switch off without an error: the read still
// succeeds. A trailing space is enough to turn y into off.
TEST(OperatorSettings, SwitchesTakeOnlyY) {
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"y", true}, {"Y", false}, {"yes", false}, {"1", false}, {"", false}, {"y ", false}}) {
    auto s = ReadSettings([&](const char* name) -> const char* {
      const std::string n = name;
      // Both switches get the same value in one read, so each row checks the two together.
      return n == "ONDAVEL_ACCESS_LOG" || n == "ONDAVEL_LOOPBACK_RULES" ? value.c_str() : nullptr;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->accessLog, on) << '"' << value << '"';
    EXPECT_EQ(s->loopbackRules, on) << '"' << value << '"';
  }
}

// `env` as the environment, every other variable unset.
std::expected<Settings, BadSetting> ReadFrom(const std::map<std::string, std::string>& env) {
  // Some callers pass a temporary map that is gone once the call ends, yet they read the result
  // afterwards. Nothing in the returned settings or error may therefore point into the map.
  return ReadSettings([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// VM_ADDR is passed on as written, with no check that it is an address, so a host name comes
// through unchanged. DEBUG follows the rule of the other switches: y alone turns it on, and other
// values are not errors.
TEST(Settings, GuestAddressAndDebug) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> vmAddr;
    bool debug;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, false},
      {{{"VM_ADDR", ""}, {"DEBUG", ""}}, std::nullopt, false},  // set but empty: unset
      {{{"VM_ADDR", "10.0.2.15"}}, "10.0.2.15", false},
      {{{"VM_ADDR", "fd00::15"}}, "fd00::15", false},
      {{{"VM_ADDR", "guest.example"}}, "guest.example", false},  // a name, looked up later
      {{{"DEBUG", "y"}}, std::nullopt, true},
      {{{"DEBUG", "Y"}}, std::nullopt, false},
      {{{"DEBUG", "yes"}}, std::nullopt, false},
      {{{"DEBUG", "1"}}, std::nullopt, false},
      {{{"DEBUG", "y "}}, std::nullopt, false},
      {{{"VM_ADDR", "20.20.20.30"}, {"DEBUG", "y"}}, "20.20.20.30", true},
  };
  for (const auto& c : cases) {
    auto s = ReadFrom(c.env);
    ASSERT_TRUE(s) << s.error().name;
    EXPECT_EQ(s->vmAddr, c.vmAddr) << (c.vmAddr ? *c.vmAddr : "unset");
    EXPECT_EQ(s->debug, c.debug) << (c.env.contains("DEBUG") ? c.env.at("DEBUG") : "unset");
  }
}

// Each bound takes a positive whole number and nothing else; an unset one leaves the forwarders'
// default, and one bound never touches another.
TEST(Settings, BoundsArePositiveWholeNumbers) {
  using Bound = std::optional<std::size_t> Settings::*;
  // Each name is paired with a pointer to the member it should fill, so one loop can test every
  // bound and also look at the other three. A new bound needs a row here to be covered.
  const std::vector<std::pair<std::string, Bound>> bounds{
      {"ONDAVEL_MAX_RELAYS", &Settings::maxRelays},
      {"ONDAVEL_MAX_RELAYS_PER_ADDRESS", &Settings::maxRelaysPerAddress},
      {"ONDAVEL_MAX_FLOWS", &Settings::maxFlows},
      {"ONDAVEL_MAX_FLOWS_PER_ADDRESS", &Settings::maxFlowsPerAddress},
  };
  // 0100 is decimal 100, not octal 64. The largest value is 2^64 - 1, which needs a 64-bit size_t.
  const std::vector<std::pair<std::string, std::size_t>> good{
      {"1", 1}, {"64", 64}, {"512", 512}, {"0100", 100}, {"18446744073709551615", 18446744073709551615u}};
  // Spaces are not trimmed here, unlike in the lists of addresses and ports. The last value is
  // 2^64, one past the largest good one, and must be refused instead of wrapping to 0.
  const std::vector<std::string> bad{"0", "00", "-1", "+5", "many", "12x", " 5", "5 ", "1e3", "0x10", "2.5",
                                     "18446744073709551616"};
  for (const auto& [name, field] : bounds) {
    SCOPED_TRACE(name);
    auto none = ReadFrom({});
    ASSERT_TRUE(none);
    // This asks whether the optional is empty, not whether the number is zero; the forwarders'
    // default applies only when it holds nothing.
    EXPECT_FALSE((*none).*field);
    auto empty = ReadFrom({{name, ""}});
    ASSERT_TRUE(empty);
    EXPECT_FALSE((*empty).*field);
    for (const auto& [text, want] : good) {
      auto s = ReadFrom({{name, text}});
      ASSERT_TRUE(s) << '"' << text << "\" refused";
      EXPECT_EQ((*s).*field, want) << text;
      // Catches a value stored in the wrong member, which the check on the bound's own field could
      // miss if two were filled.
      for (const auto& [other, otherField] : bounds) {
        if (other != name) {
          EXPECT_FALSE((*s).*otherField) << other;
        }
      }
    }
    for (const auto& text : bad) {
      auto s = ReadFrom({{name, text}});
      ASSERT_FALSE(s) << '"' << text << "\" accepted";
      EXPECT_EQ(s.error().name, name);
      EXPECT_EQ(s.error().value, text);
      EXPECT_EQ(s.error().reason, "");  // the Fatal line names the variable and the value only
    }
  }
}

// The first bad setting in reading order is the one reported: the bounds before the operator controls.
TEST(Settings, FirstBadOneInReadingOrderIsReported) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string badName;
  };
  // Each row has two bad values, and the map's own sorted order does not decide between them. In
  // the first row MAX_FLOWS sorts before MAX_RELAYS, yet MAX_RELAYS is reported because the reader
  // asks for it first. Changing the order of reads changes which error a user sees.
  const std::vector<Case> cases{
      {{{"ONDAVEL_MAX_FLOWS", "0"}, {"ONDAVEL_MAX_RELAYS", "x"}}, "ONDAVEL_MAX_RELAYS"},
      {{{"ONDAVEL_MAX_FLOWS_PER_ADDRESS", "0"}, {"ONDAVEL_LISTEN", "::1"}}, "ONDAVEL_MAX_FLOWS_PER_ADDRESS"},
      {{{"ONDAVEL_PORTS", "22-"}, {"ONDAVEL_LISTEN", "::1"}}, "ONDAVEL_LISTEN"},
      {{{"ONDAVEL_METRICS", "9100"}, {"ONDAVEL_PORTS", "22-"}, {"VM_ADDR", "10.0.2.15"}}, "ONDAVEL_PORTS"},
  };
  for (const auto& c : cases) {
    auto s = ReadFrom(c.env);
    ASSERT_FALSE(s) << c.badName;
    EXPECT_EQ(s.error().name, c.badName);
    EXPECT_EQ(s.error().value, c.env.at(c.badName));
  }
}

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// that themselves.
std::string FileText(const std::string& relative) {
  std::ifstream in(std::string(ONDAVEL_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every variable the reader reads has its row in the README's tables, its entry in the manual page
// and a commented line in an environment file; every row of those tables is a variable it reads.
TEST(Settings, EveryOneIsDocumented) {
  const std::string readme = FileText("README.md");
  const std::string manPage = FileText("man/ondavel.8.in");
  // The two files are joined, so a variable needs its line in just one of them.
  const std::string environment = FileText("packaging/ondavel.default") + FileText("packaging/ondavel-libvirt.default");
  // Stops early on a file that could not be read; otherwise every variable would be reported as
  // undocumented.
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manPage.empty());
  ASSERT_FALSE(environment.empty());
  // Begin and end come from two separate calls, so SettingNames has to refer to the same storage
  // each time.
  std::vector<std::string> names(SettingNames().begin(), SettingNames().end());
  // Keeps the loop below from passing on an empty or shortened list. Adding or removing a variable
  // means changing this number too.
  ASSERT_EQ(names.size(), 12u);
  for (const std::string& name : names) {
    // The pattern covers the whole first cell, closing quote and bar included. Without them the
    // row for ONDAVEL_MAX_RELAYS_PER_ADDRESS would also satisfy ONDAVEL_MAX_RELAYS. The next two
    // patterns end in a newline and an equals sign for the same reason.
    EXPECT_NE(readme.find("\n| `" + name + "` |"), std::string::npos) << name << ": no row in README.md";
    EXPECT_NE(manPage.find("\n.B " + name + "\n"), std::string::npos) << name << ": no entry in ondavel(8)";
    EXPECT_NE(environment.find("\n#" + name + "="), std::string::npos) << name << ": not in an environment file";
  }
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    // Any README table row whose first cell opens with a code quote is taken for a setting, so a
    // table of other quoted things would fail this test.
    if (!line.starts_with("| `")) continue;
    // The name starts at index 3, after bar, space and quote. For DEBUG the closing quote is at
    // index 8, so 8 - 3 = 5 characters are taken. If there is no closing quote, the rest of the
    // line is taken and the lookup fails.
    const std::string name = line.substr(3, line.find('`', 3) - 3);
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name << " has a README row but is never read";
  }
}

}  // namespace
}  // namespace ondavel::settings
