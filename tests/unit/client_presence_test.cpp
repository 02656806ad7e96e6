// Whether a client waiting for its port's rule is still there, read from its socket without
// taking any of its bytes.
#include "lease/lease.hpp"

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace ondavel {
namespace {

using asio::ip::tcp;

TEST(ClientPresence, IsToldFromTheSocketAndLeavesItsBytes) {
  struct Case {
    std::string name;
    std::function<void(tcp::socket&)> client;  // what the client does after connecting
    lease::Presence expected;
    std::size_t unread;  // bytes still there to read afterwards
  } cases[] = {
      {"silent", [](tcp::socket&) {}, lease::Presence::There, 0},
      {"sent data", [](tcp::socket& s) { asio::write(s, asio::buffer(std::string("GET"))); }, lease::Presence::There, 3},
      {"ended its side", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }, lease::Presence::InputEnded, 0},
      {"data, then ended", [](tcp::socket& s) {
         asio::write(s, asio::buffer(std::string("x")));
         s.shutdown(tcp::socket::shutdown_send);
       }, lease::Presence::There, 1},
      {"reset", [](tcp::socket& s) {
         s.set_option(asio::socket_base::linger(true, 0));
         s.close();
       }, lease::Presence::Gone, 0},
  };
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    c.client(client);
    if (c.expected != lease::Presence::There || c.unread > 0) {
      // Wait for what the client did to arrive: readable (data, end or reset) within the bound.
      pollfd p{served.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    }
    EXPECT_EQ(lease::PresenceOf(served.native_handle()), c.expected);
    asio::error_code err;
    EXPECT_EQ(served.available(err), c.unread);
  }
}

}  // namespace
}  // namespace ondavel
