// The SOCKS5 handshake parser of ondavel-connect -D, byte by byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "connect/socks.hpp"

namespace {

using namespace ondavel::connect::socks;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

// The first argument is taken by value, so appending to it leaves the caller's bytes alone.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds a request with address type 3, a name preceded by its length in one byte. That byte
// limits names to 255 characters; 256 would wrap to 0. The port goes high byte first: 8080 is
// 0x1F90, sent as 0x1F, 0x90.
Bytes NameRequest(const std::string& name, std::uint16_t port, std::uint8_t command = kConnect) {
  Bytes r{kVersion, command, 0, 3, static_cast<std::uint8_t>(name.size())};
  for (char c : name) r.push_back(static_cast<std::uint8_t>(c));
  r.push_back(static_cast<std::uint8_t>(port >> 8));
  r.push_back(static_cast<std::uint8_t>(port & 0xff));
  return r;
}

// A greeting is the version, a count and that many methods, so its size is 2 plus the count: 5, 3,
// 2, 1, 0 gives 5. Bytes of a request that follows are left out of the size, so the caller can go
// on from there. A greeting that does not offer method 0 is invalid, not incomplete.
TEST(SocksGreeting, Table) {
  struct Case {
    const char* name;
    Bytes bytes;
    Status status;
    // Compared only for complete greetings; the zeros in the other rows are fillers.
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", {}, Status::Incomplete, 0},
      {"version only", {5}, Status::Incomplete, 0},
      {"methods missing", {5, 2, 0}, Status::Incomplete, 0},
      {"no authentication", {5, 1, 0}, Status::Complete, 3},
      {"among others", {5, 3, 2, 1, 0}, Status::Complete, 5},
      {"followed by a request", Concat({5, 1, 0}, NameRequest("vm", 22)), Status::Complete, 3},
      {"SOCKS4", {4, 1, 0, 22, 127, 0, 0, 1, 0}, Status::Invalid, 0},
      {"HTTP", {'G', 'E', 'T', ' '}, Status::Invalid, 0},
      {"no methods", {5, 0}, Status::Invalid, 0},
      {"password only", {5, 1, 2}, Status::Invalid, 0},
      {"all but none", {5, 2, 1, 2}, Status::Invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Greeting g = ParseGreeting(c.bytes);
    EXPECT_EQ(g.status, c.status);
    if (c.status == Status::Complete) {
      EXPECT_EQ(g.size, c.size);
    }
    if (c.status == Status::Invalid) {
      EXPECT_FALSE(g.why.empty());
    }
  }
  EXPECT_EQ(MethodAnswer(true), (std::array<std::uint8_t, 2>{5, 0}));
  // 0xFF is SOCKS5's answer for no acceptable method.
  EXPECT_EQ(MethodAnswer(false), (std::array<std::uint8_t, 2>{5, 0xFF}));
}

// Sizes are 4 bytes of head, the address and 2 of port. IPv4 gives 4 + 4 + 2 = 10, IPv6 4 + 16 + 2
// = 22, and the longest name 4 + 1 + 255 + 2 = 262, which has to equal kRequestMax. The name keeps
// its letter case.
TEST(SocksRequest, CompleteConnects) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string host;
    std::uint16_t port;
    std::size_t size;
  };
  const Case cases[] = {
      {"name", NameRequest("Vm-Host.example", 8080), "Vm-Host.example", 8080, 4 + 1 + 15 + 2},
      {"IPv4", {5, 1, 0, 1, 192, 0, 2, 1, 0, 22}, "192.0.2.1", 22, 10},
      {"IPv6", {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff},
       "2001:db8::1", 65535, 22},
      {"longest name", NameRequest(std::string(255, 'a'), 1), std::string(255, 'a'), 1, kRequestMax},
      {"with data after it", Concat(NameRequest("vm", 80), {'G', 'E', 'T'}), "vm", 80, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request r = ParseRequest(c.bytes);
    ASSERT_EQ(r.status, Status::Complete) << r.why;
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.size, c.size);
    // Every proper prefix waits for more: nothing is decided on a piece of a good request.
    for (std::size_t n = 0; n < r.size; ++n) {
      // The cuts run up to the parsed size, not the length of the input: with GET after the
      // request, 9 of the 12 bytes count, and from the ninth on it is complete.
      EXPECT_EQ(ParseRequest(std::span(c.bytes.data(), n)).status, Status::Incomplete) << "cut at " << n;
    }
  }
}

TEST(SocksRequest, BadRequestsGetTheMatchingReply) {
  struct Case {
    const char* name;
    Bytes bytes;
    Reply reply;
  };
  // For the second row, take the request 5, 1, 0, 3, 2, v, m, 0, 22 sent without a greeting. Its
  // first three bytes pass as one, and the rest starts with 3, which fails as a version. The short
  // rows show that a bad command or address type is refused as soon as its byte is there, without
  // waiting for the rest.
  const Case cases[] = {
      {"version 4", {4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, Reply::GeneralFailure},
      // A client that skips the greeting: its request's bytes come where the request is expected
      // only after a greeting taken from its first three bytes.
      {"request bytes after a greeting", {3, 2, 'v', 'm', 0, 22}, Reply::GeneralFailure},
      {"BIND", NameRequest("vm", 22, 2), Reply::CommandNotSupported},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, Reply::CommandNotSupported},
      {"command 9, decided on two bytes", {5, 9}, Reply::CommandNotSupported},
      {"address type 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, Reply::AddressTypeNotSupported},
      {"address type 0, decided on four bytes", {5, 1, 0, 0}, Reply::AddressTypeNotSupported},
      {"empty name", {5, 1, 0, 3, 0, 0, 80}, Reply::GeneralFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request r = ParseRequest(c.bytes);
    ASSERT_EQ(r.status, Status::Invalid);
    EXPECT_EQ(r.failure, c.reply);
    EXPECT_FALSE(r.why.empty());
  }
  // A name longer than the bytes given never completes.
  Bytes longer = NameRequest("vm", 22);
  // Index 4 is the length byte. It now promises 40 characters, so 4 + 1 + 40 + 2 = 47 bytes are
  // needed and only 9 are there.
  longer[4] = 40;
  EXPECT_EQ(ParseRequest(longer).status, Status::Incomplete);
}

// The reply code is the second byte. The rest is fixed: version 5, a zero, address type 1 for
// IPv4, then four zero address bytes and two zero port bytes.
TEST(SocksReply, Encoding) {
  EXPECT_EQ(EncodeReply(Reply::Succeeded), (std::array<std::uint8_t, 10>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeReply(Reply::NotAllowed)[1], 2);
  EXPECT_EQ(EncodeReply(Reply::HostUnreachable)[1], 4);
  EXPECT_EQ(EncodeReply(Reply::ConnectionRefused)[1], 5);
  EXPECT_EQ(EncodeReply(Reply::CommandNotSupported)[1], 7);
  EXPECT_EQ(EncodeReply(Reply::AddressTypeNotSupported)[1], 8);
}

TEST(SocksGuestNames, CaseAndAddressForms) {
  // The list mixes upper case, a trailing dot and brackets on purpose: these must not matter on
  // either side of the comparison.
  const GuestNames guest({"vm-host", "VM1.lan.", "[::1]", "192.0.2.7"});
  struct Case {
    // A string_view keeps its length, so the last host keeps its zero byte and the x after it.
    // Read as a C string it would end at vm-host and be allowed.
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"vm-host", true},        {"VM-HOST", true},       {"vm1.lan", true},          {"Vm1.Lan.", true},
      {"::1", true},            {"0:0::1", true},        {"192.0.2.7", true},        {"::ffff:192.0.2.7", true},
      {"vm-host.evil", false},  {"vm", false},           {"example.com", false},     {"192.0.2.70", false},
      {"::2", false},           {"127.0.0.1", false},    {"", false},                {"vm-host\0x"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(guest.Contains(c.host), c.allowed);
  }
}

}  // namespace
