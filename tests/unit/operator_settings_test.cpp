// The operator's settings: every accepted form and every refused one, and the switches.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/listen_addresses.hpp"
#include "settings/metrics_address.hpp"
#include "settings/operator_settings.hpp"
#include "settings/port_set.hpp"

namespace ondavel::settings {
namespace {

TEST(ListenAddresses, GoodValues) {
  // The wanted texts come from to_string, so IPv6 addresses lose the brackets the setting demands.
  // Spaces around an item are dropped and the order of the list is kept.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", {"127.0.0.1"}},
      {"[::1]", {"::1"}},
      {"192.0.2.1,[::1]", {"192.0.2.1", "::1"}},
      {" 192.0.2.1 , 0.0.0.0 ", {"192.0.2.1", "0.0.0.0"}},
      {"[::]", {"::"}},
      {"[2001:db8::7]", {"2001:db8::7"}},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddresses(c.text);
    // Stops the test here on a refusal, since the loop below dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.want) << c.text;
  }
}

// Refused are empty items, a trailing comma, IPv6 without brackets or IPv4 within them, unpaired
// brackets, host names, scoped addresses, short or out of range IPv4 forms, and the same address
// twice.
TEST(ListenAddresses, BadValues) {
  // "127.0.0.1:49199": the service's address written with its port, which the setting does not take.
  for (const std::string text : {"", ",", "127.0.0.1,", "::1", "[127.0.0.1]", "localhost", "127.0.0.1:49199",
                                 "[::1", "::1]", "256.0.0.1", "127.0.0.1,127.0.0.1", "[fe80::1%lo]", "1.2.3"}) {
    auto got = ParseListenAddresses(text);
    EXPECT_FALSE(got) << '"' << text << "\" accepted";
    // EXPECT_FALSE does not leave the loop, and an accepted value has no error to read.
    if (!got) {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

TEST(PortSet, GoodValues) {
  // The ports in "out" mostly sit right beside a listed one, to catch bounds that are off by one:
  // 8000-8999 holds both of its ends but neither 7999 nor 9000. A leading zero does not mean
  // octal, so "080" is port 80.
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
  // Contains takes an int, so values that are no port can reach it. Cut to 16 bits, -1 would
  // become 65535, which this set holds; it must still answer no.
  EXPECT_FALSE(PortSet::Parse("1-65535")->Contains(-1));
  EXPECT_FALSE(PortSet::Parse("1-65535")->Contains(65536));
}

// Ports run from 1 to 65535, written in plain digits without sign or hex prefix. A range needs
// both ends in rising order, and a number too large to be a port is refused, not wrapped into
// range.
TEST(PortSet, BadValues) {
  for (const std::string text : {"", "0", "65536", "-1", "22,", ",22", "22,,80", "a", "22a", "8999-8000", "1-",
                                 "-5", "1-2-3", "22 80", "+22", "0x16", "99999999999999999999"}) {
    auto got = PortSet::Parse(text);
    EXPECT_FALSE(got) << '"' << text << "\" accepted";
  }
}

// Takes one numeric address and a port, with brackets required around IPv6 and refused around
// IPv4. Port 0 is not accepted, nor is a missing address or port.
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
  // The reader gets its values through this lookup, where a null pointer means unset, so the test
  // does not depend on the environment it runs in.
  auto s = ReadOperatorSettings([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(s);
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
      {{{"ONDAVEL_LISTEN", "::1"}}, "ONDAVEL_LISTEN"},
      {{{"ONDAVEL_PORTS", "22-"}}, "ONDAVEL_PORTS"},
      {{{"ONDAVEL_METRICS", "9100"}}, "ONDAVEL_METRICS"},
  };
  for (const auto& c : cases) {
    // The pointers handed out point into the case's own map, which outlives the call.
    auto s = ReadOperatorSettings([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.badName.empty()) {
      // The message is only evaluated when the check fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(s) << s.error().name << ": " << s.error().reason;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().name, c.badName);
      // The error carries the text exactly as it was set, beside the name of the variable.
      EXPECT_EQ(s.error().value, c.env.at(c.badName));
    }
  }
}

// Any value other than a lone lowercase y leaves a switch off without an error: even "y " with a
// trailing space still reads successfully.
TEST(OperatorSettings, SwitchesTakeOnlyY) {
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"y", true}, {"Y", false}, {"yes", false}, {"1", false}, {"", false}, {"y ", false}}) {
    auto s = ReadOperatorSettings([&](const char* name) -> const char* {
      const std::string n = name;
      // Both switches get the same value in one read, and the other settings stay unset so that
      // they cannot cause a refusal.
      return n == "ONDAVEL_ACCESS_LOG" || n == "ONDAVEL_LOOPBACK_RULES" ? value.c_str() : nullptr;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->accessLog, on) << '"' << value << '"';
    EXPECT_EQ(s->loopbackRules, on) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace ondavel::settings
