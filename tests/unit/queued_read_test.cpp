// Reads that tell what is left behind them (net/queued_read.hpp), and the loop's wait after a read
// that left nothing: whatever comes later, or came along with the last bytes, ends it.
#include "net/queued_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "net/socket_records.hpp"
#include "net/tcp_settings.hpp"
#include "runtime/as_tuple.hpp"
#include "support/inprocess_tcp.hpp"

namespace ondavel {
namespace {

using namespace ondavel::testing;

using Read = std::tuple<asio::error_code, std::size_t, bool>;

asio::awaitable<Read> readQueued(asio::ip::tcp::socket& socket, asio::mutable_buffer buf) {
  co_return co_await net::AsyncReadQueued(socket, buf, runtime::AsTuple);
}

// All `n` bytes are queued at `fd`, and its peer's end or reset too when `ended`.
bool arrived(int fd, std::size_t n, bool ended) {
  std::string peek(n, '\0');
  if (::recv(fd, peek.data(), n, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(n)) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return !ended || (::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP));
}

TEST(QueuedRead, TellsWhetherBytesOrTheEndAreLeftBehindARead) {
  const struct {
    const char* name;
    bool counted;  // TCP_INQ on
    std::string sent;
    std::function<void(TcpClient&)> then;
    bool ended;  // by `then`
    std::size_t bufSize;
    std::size_t n;
    bool more, drained;
    asio::error_code next;  // of the read after
  } cases[] = {
      {"bytes", true, "abc", [](TcpClient&) {}, false, 16, 3, false, true, asio::error::would_block},
      {"bytes and the end", true, "abc", [](TcpClient& c) { c.ShutdownWrite(); }, true, 16, 3, true, false,
       asio::error::eof},
      {"more bytes than the buffer", true, "abcdefgh", [](TcpClient&) {}, false, 4, 4, true, false, {}},
      // The count does not show a reset: hence the loop's look at its events before it waits.
      {"bytes and a reset", true, "abc", [](TcpClient& c) { c.Reset(); }, true, 16, 3, false, true,
       asio::error::connection_reset},
      {"uncounted, a full buffer", false, "abcd", [](TcpClient&) {}, false, 4, 4, true, false, asio::error::would_block},
      {"uncounted, a short read", false, "abc", [](TcpClient& c) { c.ShutdownWrite(); }, true, 16, 3, false, false,
       asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThread io;
    SocketPair pair = MakeSocketPair(io.Context());
    pair.relay.non_blocking(true);
    if (c.counted) {
      ASSERT_FALSE(net::ApplyTcpSettings(pair.relay));
    }
    ASSERT_TRUE(pair.test.Send(c.sent));
    c.then(pair.test);
    ASSERT_TRUE(WaitUntil([&] { return arrived(pair.relay.native_handle(), c.sent.size(), c.ended); }));
    std::string buf(c.bufSize, '\0');
    const net::QueuedRead r = net::ReadQueuedNow(pair.relay.native_handle(), asio::buffer(buf));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(buf.substr(0, r.n), c.sent.substr(0, c.n));
    EXPECT_EQ(r.more, c.more);
    EXPECT_EQ(r.drained, c.drained);
    EXPECT_EQ(net::ReadQueuedNow(pair.relay.native_handle(), asio::buffer(buf)).err, c.next);
  }
}

// The loop's read after one that left the socket empty: bytes sent later, and an end or a reset that
// came along with the bytes of that read (from the loop's own thread, so it learns of both at once),
// each end the wait. Counted sockets, as the service's are.
TEST(QueuedRead, WaitAfterAnEmptyingReadEndsWithWhatCameLater) {
  const struct {
    const char* name;
    std::function<void(TcpClient&)> then;  // after the first bytes, in the same turn of the loop
    std::string later;                     // sent once the first read is in
    asio::error_code last;
  } cases[] = {
      {"bytes later", [](TcpClient&) {}, "later", asio::error_code()},
      {"the end with the bytes", [](TcpClient& c) { c.ShutdownWrite(); }, "", asio::error::eof},
      {"a reset with the bytes", [](TcpClient& c) { c.Reset(); }, "", asio::error::connection_reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThread io;
    SocketPair pair = MakeSocketPair(io.Context());
    pair.relay.non_blocking(true);
    ASSERT_FALSE(net::ApplyTcpSettings(pair.relay));
    std::array<char, 64> buf{};
    auto read = [&] { return io.Spawn(readQueued(pair.relay, asio::buffer(buf))); };
    std::future<Read> first = read();
    ASSERT_TRUE(io.Run([&] {
      ASSERT_TRUE(pair.test.Send("first"));
      c.then(pair.test);
    }));
    ASSERT_TRUE(Ready(first));
    const auto [err, n, more] = first.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(std::string(buf.data(), n), "first");
    std::future<Read> second = read();
    if (!c.later.empty()) {
      EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      ASSERT_TRUE(pair.test.Send(c.later));
    }
    ASSERT_TRUE(Ready(second, 2s));
    const auto [lastErr, lastN, lastMore] = second.get();
    EXPECT_EQ(lastErr, c.last) << lastErr.message();
    EXPECT_EQ(std::string(buf.data(), lastN), c.later);
  }
}

// Freeing the loop's records of closed sockets leaves an open socket's pending read served, and
// sockets made after it work as any.
TEST(SocketRecords, OpenAndLaterSocketsAreServedAfterClosedOnesRecordsAreFreed) {
  IoThread io;
  SocketPair held = MakeSocketPair(io.Context());
  held.relay.non_blocking(true);
  std::array<char, 16> heldBuf{};
  std::future<Read> pending = io.Spawn(readQueued(held.relay, asio::buffer(heldBuf)));  // waits throughout
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<SocketPair> closed;
    for (int i = 0; i < 8; ++i) closed.push_back(MakeSocketPair(io.Context()));
    std::promise<void> freed;
    ASSERT_TRUE(io.Run([&] {
      for (auto& p : closed) p.relay.close();
      net::FreeClosedSocketRecordsSoon(io.Executor(), [&] { freed.set_value(); });
    }));
    auto done = freed.get_future();
    ASSERT_TRUE(Ready(done));
    SocketPair later = MakeSocketPair(io.Context());
    later.relay.non_blocking(true);
    std::array<char, 16> buf{};
    std::future<Read> read = io.Spawn(readQueued(later.relay, asio::buffer(buf)));
    ASSERT_TRUE(later.test.Send("later"));
    ASSERT_TRUE(Ready(read));
    const auto [err, n, more] = read.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(std::string(buf.data(), n), "later");
  }
  ASSERT_TRUE(held.test.Send("held"));
  ASSERT_TRUE(Ready(pending));
  const auto [err, n, more] = pending.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(std::string(heldBuf.data(), n), "held");
}

}  // namespace
}  // namespace ondavel
