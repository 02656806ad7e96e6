/*
 * Sends real UDP datagrams over loopback and checks what ClientDatagrams hands out for each:
 * bytes, sender, the address it was sent to and whether it was cut. A round is Prepare, which
 * takes buffers from a DatagramPool, then Read on the socket, then Next for as long as Queued says
 * there is more. One Read need not empty the socket, so datagrams left there come with a later
 * round.
 */
#include "forward/client_datagrams.hpp"

#include <chrono>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "net/reply_source.hpp"
#include "protocol.hpp"
#include "support/async_run.hpp"

namespace ondavel::forward {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

std::string text(const ClientDatagrams::Datagram& d) {
  return std::string(reinterpret_cast<const char*>(d.data.data()), d.size);
}

// Datagrams of two clients, read as the service reads them, on IPv4 and IPv6 loopback.
class ClientDatagramsTest : public ::testing::TestWithParam<asio::ip::address> {
 protected:
  // Declared first so that it is destroyed last: the sockets below must go before their context.
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which send() then looks up through local_endpoint().
  udp::socket service{io, udp::endpoint(GetParam(), 0)};
  udp::socket a{io, udp::endpoint(GetParam(), 0)};
  udp::socket b{io, udp::endpoint(GetParam(), 0)};
  std::shared_ptr<DatagramPool> pool = DatagramPool::Create(8);
  ClientDatagrams incoming;

  void send(udp::socket& from, const std::string& bytes) {
    ASSERT_EQ(bytes.size(), from.send_to(asio::buffer(bytes), service.local_endpoint()));
  }
  // Returns an empty code on success, hence the ASSERT_FALSE around its calls. Prepare is checked
  // with EXPECT because a fatal assertion cannot be used in a function that returns a value.
  std::error_code read() {
    EXPECT_TRUE(incoming.Prepare(*pool, 0));
    return testing::Await(io, incoming.Read(service));
  }
};

TEST_P(ClientDatagramsTest, HandsOutEveryDatagramWithItsSenderAndWakesForOnesThatComeLater) {
  send(a, "one");
  send(b, "two!");
  send(a, "three");
  ASSERT_FALSE(read());
  std::vector<std::pair<std::string, udp::endpoint>> got;
  while (incoming.Queued()) {
    auto d = incoming.Next();
    got.emplace_back(text(d), d.sender);
  }
  ASSERT_FALSE(read());  // the third, alone: the read comes back short and the queue counts as empty
  while (incoming.Queued()) {
    auto d = incoming.Next();
    got.emplace_back(text(d), d.sender);
  }
  const std::vector<std::pair<std::string, udp::endpoint>> want{
      {"one", a.local_endpoint()}, {"two!", b.local_endpoint()}, {"three", a.local_endpoint()}};
  EXPECT_EQ(want, got);

  // A read that starts on the emptied queue waits; a datagram sent then still arrives.
  ASSERT_TRUE(incoming.Prepare(*pool, 0));
  // The read is started but not awaited, and poll() runs it only as far as its wait, without
  // blocking. restart() comes first because a context that ran out of work runs nothing until it
  // is restarted.
  auto done = testing::Spawn(io, incoming.Read(service));
  io.restart();
  io.poll();
  EXPECT_FALSE(done->has_value()) << "nothing was sent yet";
  send(b, "four");
  ASSERT_TRUE(testing::RunUntil(io, [&] { return done->has_value(); }, 10s));
  EXPECT_FALSE(**done);
  ASSERT_TRUE(incoming.Queued());
  auto d = incoming.Next();
  EXPECT_EQ("four", text(d));
  EXPECT_EQ(b.local_endpoint(), d.sender);
  EXPECT_FALSE(incoming.Queued());
}

TEST_P(ClientDatagramsTest, ReadsWithTheBuffersThePoolCanGiveAndEndsWhenTheSocketCloses) {
  auto small = DatagramPool::Create(2);
  ClientDatagrams one;
  EXPECT_FALSE(one.Prepare(*small, 2)) << "the pool must keep both";
  // Keeping one of the pool's two buffers leaves one to read into, so although "x" and "y" are
  // both waiting, this round yields "x" alone and "y" stays in the socket for the next.
  ASSERT_TRUE(one.Prepare(*small, 1));  // one buffer: one datagram per read
  send(a, "x");
  send(a, "y");
  ASSERT_FALSE(testing::Await(io, one.Read(service)));
  EXPECT_EQ("x", text(one.Next()));
  EXPECT_FALSE(one.Queued());

  ASSERT_TRUE(one.Prepare(*small, 1));
  ASSERT_FALSE(testing::Await(io, one.Read(service)));
  EXPECT_EQ("y", text(one.Next()));

  ASSERT_TRUE(incoming.Prepare(*pool, 0));
  auto done = testing::Spawn(io, incoming.Read(service));
  io.restart();
  io.poll();
  // Closed while the read is suspended on it: the read must finish with operation_aborted rather
  // than hang, and the 10 s bound turns a hang into a failure.
  service.close();
  ASSERT_TRUE(testing::RunUntil(io, [&] { return done->has_value(); }, 10s));
  EXPECT_EQ(std::error_code(asio::error::operation_aborted), **done);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ClientDatagramsTest,
                         ::testing::Values(asio::ip::address(asio::ip::address_v4::loopback()),
                                           asio::ip::address(asio::ip::address_v6::loopback())),
                         [](const auto& info) { return info.param.is_v4() ? "v4" : "v6"; });

// A socket bound to every address tells where each datagram was sent, the source its replies must
// have; one bound to an address of its own needs not. A datagram larger than its buffer comes cut
// and says so.
TEST(ClientDatagramsAddresses, WhereEachWasSentAndWhetherItWasCut) {
  using asio::ip::make_address;
  struct Case {
    const char* bind;
    const char* to;
    std::size_t size;
    const char* replySource;  // "" when the kernel is left to choose
    bool cut;
  };
  const Case cases[] = {
      {"0.0.0.0", "127.0.0.1", 3, "127.0.0.1", false},
      {"0.0.0.0", "127.0.0.5", protocol::kLargestDatagram, "127.0.0.5", false},
      {"127.0.0.5", "127.0.0.5", 3, "", false},
      {"::", "::1", protocol::kLargestDatagram, "::1", false},
      {"::", "::1", protocol::kLargestDatagram + 1, "::1", true},
      {"::1", "::1", 65527, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " <- " + c.to + ", " + std::to_string(c.size) + " bytes");
    asio::io_context io;
    const auto bindAddr = make_address(c.bind);
    udp::socket service(io, bindAddr.is_v4() ? udp::v4() : udp::v6());
    // Has to be set before bind; it keeps the "::" socket to IPv6 alone, whatever the system's
    // default.
    if (bindAddr.is_v6()) service.set_option(asio::ip::v6_only(true));
    service.bind(udp::endpoint(bindAddr, 0));
    ASSERT_FALSE(net::ReportDestinations(service));
    // Bound to a concrete address, so that local_endpoint() gives exactly the sender the service
    // should see.
    udp::socket sender(io, udp::endpoint(make_address(c.to), 0));
    const std::string bytes(c.size, 'x');
    ASSERT_EQ(bytes.size(), sender.send_to(asio::buffer(bytes), udp::endpoint(make_address(c.to),
                                                                               service.local_endpoint().port())));
    auto pool = DatagramPool::Create(2);
    ClientDatagrams incoming;
    ASSERT_TRUE(incoming.Prepare(*pool, 0));
    ASSERT_FALSE(testing::Await(io, incoming.Read(service)));
    ASSERT_TRUE(incoming.Queued());
    auto d = incoming.Next();
    EXPECT_EQ(d.truncated, c.cut);
    // A cut datagram reports the bytes that fitted, a full buffer, and not the size that was sent.
    EXPECT_EQ(d.size, c.cut ? UDPBufSize : c.size);
    EXPECT_EQ(d.sender, sender.local_endpoint());
    EXPECT_EQ(d.local.Known(), *c.replySource != '\0');
    if (d.local.Known()) {
      EXPECT_EQ(d.local.Address(), make_address(c.replySource));
    }
  }
}

}  // namespace
}  // namespace ondavel::forward
