// The service sets Asio's record of a socket's state directly (net/owned_socket.cpp). These checks
// fail when an Asio version means something else by that state, or stops keeping it the same way.
#include "net/owned_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/version.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "net/queued_read.hpp"

namespace ondavel {
namespace {

using asio::ip::tcp;
namespace ops = asio::detail::socket_ops;

class OwnedSocket : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  // Starts an accept as the service makes it; the next run of `io` fills `accepted` and `remote`.
  void acceptOwned(tcp::socket& accepted, tcp::endpoint& remote) {
    net::AsyncAcceptOwned(acceptor, remote, [&accepted](asio::error_code ec, tcp::socket s) {
      EXPECT_FALSE(ec) << ec.message();
      accepted = std::move(s);
    });
  }

  // A connected pair: one end dialled from a descriptor made non-blocking, one accepted as the
  // service accepts (or by Asio's own accept, then switched).
  void connectPair(tcp::socket& dialled, tcp::socket& accepted, bool asioAccept = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    asio::error_code err;
    dialled = net::AdoptNonBlocking(io.get_executor(), tcp::v4(), fd, err);
    ASSERT_FALSE(err) << err.message();
    dialled.async_connect(acceptor.local_endpoint(), [](asio::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    tcp::endpoint remote;
    if (asioAccept) {
      acceptor.async_accept(accepted, [](asio::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    } else {
      acceptOwned(accepted, remote);
    }
    io.run_for(std::chrono::seconds(10));
    io.restart();
    ASSERT_TRUE(accepted.is_open());
    if (asioAccept) {
      net::OwnAccepted(accepted, err);
      ASSERT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(remote, dialled.local_endpoint());
      EXPECT_NE(0, ::fcntl(accepted.native_handle(), F_GETFD) & FD_CLOEXEC);
    }
  }
};

TEST_F(OwnedSocket, AsioVersionIsOneWhoseSocketStateIsKnown) {
  EXPECT_TRUE(net::KnowsAsioSocketState())
      << "Asio " << ASIO_VERSION << " is not one whose socket state net/owned_socket.cpp was checked against; "
      << "check these tests' expectations against its socket_ops.hpp and widen the range there";
  EXPECT_EQ(ops::user_set_non_blocking | ops::internal_non_blocking, ops::non_blocking);
  EXPECT_EQ(64, ops::possible_dup);
}

// What the service relies on: Asio marks a descriptor it was handed as possibly shared, one it
// opened itself not, and reads user_set_non_blocking back as non_blocking().
TEST_F(OwnedSocket, AsioMarksOnlyHandedDescriptorsAsPossiblyShared) {
  tcp::socket opened(io, tcp::v4());
  EXPECT_EQ(0u, net::AsioSocketState(opened) & ops::possible_dup);
  tcp::socket handed(io);
  handed.assign(tcp::v4(), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_NE(0u, net::AsioSocketState(handed) & ops::possible_dup);
  EXPECT_FALSE(handed.non_blocking());
  handed.non_blocking(true);
  EXPECT_EQ(unsigned(ops::user_set_non_blocking), net::AsioSocketState(handed) & ops::non_blocking);
}

TEST_F(OwnedSocket, BothEndsAreNonBlockingSoleAndCarryData) {
  tcp::socket dialled(io), accepted(io);
  connectPair(dialled, accepted);
  for (tcp::socket* s : {&dialled, &accepted}) {
    const unsigned state = net::AsioSocketState(*s);
    EXPECT_EQ(unsigned(ops::non_blocking), state & ops::non_blocking);
    EXPECT_EQ(0u, state & ops::possible_dup);
    EXPECT_TRUE(s->non_blocking());
    EXPECT_NE(0, ::fcntl(s->native_handle(), F_GETFL) & O_NONBLOCK);
  }
  const std::string text = "through both ends";
  std::array<char, 17> got{};
  asio::async_write(dialled, asio::buffer(text), [](asio::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  asio::async_read(accepted, asio::buffer(got), [](asio::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  io.run_for(std::chrono::seconds(10));
  io.restart();
  EXPECT_EQ(text, std::string(got.data(), got.size()));

  // A closed sole descriptor leaves the loop by itself: the next socket on its number still gets events.
  const int number = dialled.native_handle();
  dialled.close();
  accepted.close();
  tcp::socket again(io), peer(io);
  connectPair(again, peer, true);
  EXPECT_EQ(number, again.native_handle());
  asio::async_write(peer, asio::buffer(text), [](asio::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  got = {};
  asio::async_read(again, asio::buffer(got), [](asio::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(text, std::string(got.data(), got.size()));
}

// An accepted socket's first read waits for the loop's word instead of trying at once: bytes the
// client sent before the accept (the usual header) and bytes it sends later are both read.
TEST_F(OwnedSocket, AcceptedSocketReadsBytesSentBeforeOrAfterTheAccept) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "sent before the accept" : "sent after the accept");
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const tcp::endpoint at = acceptor.local_endpoint();
    ASSERT_EQ(0, ::connect(client, at.data(), static_cast<socklen_t>(at.size())));
    const std::string text = "header";
    if (before) {
      ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(client, text.data(), text.size(), 0));
    }
    tcp::socket accepted(io);
    tcp::endpoint remote;
    acceptOwned(accepted, remote);
    io.run_for(std::chrono::seconds(10));
    io.restart();
    ASSERT_TRUE(accepted.is_open());
    std::array<char, 16> got{};
    std::size_t n = 0;
    net::AsyncReadQueued(accepted, asio::buffer(got), [&](asio::error_code ec, std::size_t bytes, bool) {
      EXPECT_FALSE(ec) << ec.message();
      n = bytes;
    });
    io.poll();  // the read starts and waits
    if (!before) {
      ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(client, text.data(), text.size(), 0));
    }
    io.run_for(std::chrono::seconds(10));
    io.restart();
    EXPECT_EQ(text, std::string(got.data(), n));
    ::close(client);
  }
}

}  // namespace
}  // namespace ondavel
