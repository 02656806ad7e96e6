#include "forward/loopback_dial.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/inprocess_tcp.hpp"

namespace ondavel {
namespace {

using namespace ondavel::testing;

// A listener on 127.0.0.1:port with the given backlog that accepts only when asked to.
struct Listener {
  Listener(int port, int backlog) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
  }
  ~Listener() { close(fd); }
  int fd;
};

// SYNs the kernel of this test's own namespace dropped because an accept queue was full.
long listenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return -1;
}

TEST(LoopbackDialer, ReadsTheAcceptQueueOfAListener) {
  IoThread io;
  forward::LoopbackDialer dialer(io.Executor());
  EXPECT_FALSE(dialer.QueueOf(9300));  // nothing listens
  Listener one(9301, 1), deep(9302, 100);
  TcpClient waiting = TcpClient::To(9301);
  auto q = dialer.QueueOf(9301);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->waiting, 1u);
  EXPECT_EQ(q->backlog, 1u);
  q = dialer.QueueOf(9302);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->waiting, 0u);
  EXPECT_EQ(q->backlog, 100u);
}

// Coroutines of their own, not lambdas called at once: a lambda's captures go with the temporary
// closure before the coroutine runs.
asio::awaitable<bool> dialOpen(forward::LoopbackDialer& dialer, std::uint16_t port) {
  auto socket = co_await dialer.Dial(port);
  co_return socket.has_value() && socket->is_open();
}

asio::awaitable<asio::error_code> dialError(forward::LoopbackDialer& dialer, std::uint16_t port) {
  auto socket = co_await dialer.Dial(port);
  co_return socket ? asio::error_code() : socket.error();
}

// A burst of dials into a backlog of 1 that is drained slowly: every dial connects, none of their
// SYNs is dropped for a full queue, which never holds more than the backlog and the one dial.
TEST(LoopbackDialer, PacesABurstIntoABacklogOfOne) {
  constexpr int kDials = 30;
  Listener listener(9310, 1);
  IoThread io;
  forward::LoopbackDialer dialer(io.Executor());
  const long overflowsBefore = listenOverflows();
  ASSERT_GE(overflowsBefore, 0);

  std::atomic<int> accepted{0};
  std::atomic<unsigned> mostWaiting{0};
  std::thread acceptor([&] {
    // Slower than the dials: the queue would overflow if they were not paced.
    for (int i = 0; i < kDials; ++i) {
      pollfd p{listener.fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (auto q = dialer.QueueOf(9310)) mostWaiting = std::max(mostWaiting.load(), q->waiting);
      int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      close(fd);
      ++accepted;
    }
  });
  std::vector<std::future<bool>> dials;
  for (int i = 0; i < kDials; ++i) {
    dials.push_back(io.Spawn(dialOpen(dialer, 9310)));
  }
  int connected = 0;
  for (auto& d : dials) connected += Ready(d, 10s) && d.get();
  acceptor.join();
  EXPECT_EQ(connected, kDials);
  EXPECT_EQ(accepted, kDials);
  EXPECT_LE(mostWaiting, 2u);
  EXPECT_EQ(listenOverflows(), overflowsBefore);
}

// A dial whose SYN a full queue dropped waits a second for the kernel's retry; a dial that comes
// once the queue has room again connects at once, not behind that retry.
TEST(LoopbackDialer, DialWhoseSynWasDroppedHoldsNoLaterDialBack) {
  Listener listener(9315, 1);
  IoThread io;
  forward::LoopbackDialer dialer(io.Executor());
  TcpClient first = TcpClient::To(9315), second = TcpClient::To(9315);  // the queue of a backlog of 1, full
  auto q = dialer.QueueOf(9315);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->waiting, 2u);
  const long overflowsBefore = listenOverflows();
  ASSERT_GE(overflowsBefore, 0);

  auto dropped = io.Spawn(dialOpen(dialer, 9315));
  for (int i = 0; i < 2000 && listenOverflows() == overflowsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(listenOverflows(), overflowsBefore) << "the SYN was not dropped";
  for (int i = 0; i < 2; ++i) close(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));

  auto later = io.Spawn(dialOpen(dialer, 9315));
  ASSERT_TRUE(Ready(later, 10s));
  EXPECT_TRUE(later.get());
  EXPECT_NE(dropped.wait_for(0s), std::future_status::ready) << "the later dial waited for the retry";
  ASSERT_TRUE(Ready(dropped, 10s));
  EXPECT_TRUE(dropped.get());
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> dialWith(forward::LoopbackDialer& dialer, std::uint16_t port,
                                                                   std::string first) {
  std::size_t sent = 99;
  auto socket = co_await dialer.Dial(port, asio::ip::address_v4::loopback(), first, &sent);
  co_return std::pair{socket ? asio::error_code() : socket.error(), sent};
}

// The first bytes go with the dial: they reach the listener and are counted as sent; a dial with
// none sends nothing; a refused dial is refused whether it had bytes to send or not.
TEST(LoopbackDialer, SendsTheFirstBytesAsTheConnectionStands) {
  struct Case {
    const char* name;
    bool listening;
    std::string first;
  } cases[] = {
      {"bytes to a listener", true, "first bytes"},
      {"nothing to a listener", true, ""},
      {"bytes to a closed port", false, "first bytes"},
  };
  IoThread io;
  forward::LoopbackDialer dialer(io.Executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Listener> listener;
    if (c.listening) listener.emplace(9330, 4);
    auto result = io.Spawn(dialWith(dialer, 9330, c.first));
    ASSERT_TRUE(Ready(result));
    const auto [err, sent] = result.get();
    if (!c.listening) {
      EXPECT_EQ(err, asio::error::connection_refused);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(sent, c.first.size());
    const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got(64, '\0');
    pollfd p{fd, POLLIN, 0};
    // Loopback bytes sent are queued by the time the send returns: none queued means none sent.
    if (!c.first.empty()) {
      ASSERT_EQ(1, poll(&p, 1, 5000));
    }
    const ssize_t n = recv(fd, got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(c.first, got.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0));
    close(fd);
  }
}

TEST(LoopbackDialer, FailsWithTheSystemError) {
  IoThread io;
  forward::LoopbackDialer dialer(io.Executor());
  auto result = io.Spawn(dialError(dialer, 9320));
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(result.get(), asio::error::connection_refused);
}

// Every port dialled once, as a port scan through the service does, must not leave a record behind
// for good: a record idle past its pacing is the same as none, and goes.
TEST(LoopbackDialer, ForgetsThePortsItNoLongerPaces) {
  constexpr int kPorts = 600;
  IoThread io;
  forward::LoopbackDialer dialer(io.Executor());
  for (int i = 0; i < kPorts; ++i) {
    auto result = io.Spawn(dialError(dialer, static_cast<std::uint16_t>(9400 + i)));
    ASSERT_TRUE(Ready(result));
    EXPECT_EQ(result.get(), asio::error::connection_refused);
  }
  std::size_t records = 0;
  ASSERT_TRUE(io.Run([&] { records = dialer.Records(); }));
  EXPECT_GT(records, 0u);
  // Once idle for longer than any pacing lasts (a second at most), the next dial forgets them.
  std::this_thread::sleep_for(1100ms);
  auto result = io.Spawn(dialError(dialer, static_cast<std::uint16_t>(9400 + kPorts)));
  ASSERT_TRUE(Ready(result));
  ASSERT_TRUE(io.Run([&] { records = dialer.Records(); }));
  EXPECT_LE(records, 1u) << "records of " << kPorts << " ports dialled once each, idle for a second";
}

}  // namespace
}  // namespace ondavel
