/*
 * Gives tests real loopback connections to code that runs on an asio loop. IoThread owns the loop
 * and its thread, while TcpClient works on plain descriptors from the test thread, so the two
 * sides can make progress independently. MakeSocketPair and EchoServer supply the loop's side of a
 * connection. The timed reads, RunTransfers and WaitUntil each fix one deadline at the start, so
 * retries and partial progress do not extend it.
 */
#include "inprocess_tcp.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/as_tuple.hpp"

namespace ondavel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Part of a millisecond is cut
// off: 0.6 ms left gives 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Also true on a hang-up or socket error, so the caller's recv gets to report how the stream
// ended.
bool waitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The coroutine owns the socket, so the connection closes when it returns. It reads again only
// after the whole block is written back, which lets it reuse one buffer.
asio::awaitable<void> echo(asio::ip::tcp::socket s) {
  char buf[16384];
  for (;;) {
    auto [err, n] = co_await s.async_read_some(asio::buffer(buf), runtime::AsTuple);
    if (n > 0) {
      auto [werr, w] = co_await asio::async_write(s, asio::buffer(buf, n), runtime::AsTuple);
      if (werr) co_return;
    }
    if (err) co_return;
  }
}

}  // namespace

// The work guard keeps run() from returning while the loop is idle. The thread comes last because
// it uses io_ at once.
IoThread::IoThread() : io_(1), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() { Stop(); }

// The handler holds its own copies of fn and the promise, so it can still run after a timeout;
// whatever fn refers to must live that long. Called on the loop thread, this waits for itself
// until the timeout.
bool IoThread::Run(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(io_, [fn, done] {
    fn();
    done->set_value();
  });
  return f.wait_for(timeout) == std::future_status::ready;
}

// Can be called again, as the destructor does after an explicit Stop(), since the thread is joined
// only while joinable.
void IoThread::Stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

TcpClient::TcpClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

TcpClient::~TcpClient() { Close(); }

// The source gives up its descriptor, so only one of the two objects closes it.
TcpClient::TcpClient(TcpClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

int TcpClient::Connect(int port) {
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  return errno;
}

TcpClient TcpClient::To(int port) {
  TcpClient c;
  int err = c.Connect(port);
  EXPECT_EQ(err, 0) << "connect to port " << port << ": " << std::strerror(err);
  return c;
}

std::uint16_t TcpClient::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Goes on after partial sends. MSG_NOSIGNAL makes a broken connection return false instead of
// raising SIGPIPE.
bool TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// All or nothing: bytes already read are lost when the stream ends or time runs out early. With n
// of 0 it returns an empty string without reading.
std::optional<std::string> TcpClient::ReadExactly(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    if (!waitReadable(fd_, deadline)) return std::nullopt;
    // MSG_DONTWAIT keeps recv from blocking past the deadline if poll reported data that is no
    // longer there.
    ssize_t r = ::recv(fd_, out.data() + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// On a timeout it returns what has arrived so far, with closed still false.
StreamEnd TcpClient::ReadToEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  StreamEnd end;
  char buf[16384];
  for (;;) {
    if (!waitReadable(fd_, deadline)) return end;
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      end.closed = true;
      end.error = r < 0 ? errno : 0;
      return end;
    }
    end.data.append(buf, static_cast<std::size_t>(r));
  }
}

void TcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpClient::Reset() {
  // Lingering on with a time of zero makes close drop unsent data and send an RST.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// One thread can do both ends, because the kernel completes the connect into the listen queue
// before accept is called. The relay socket takes ownership of the accepted descriptor.
SocketPair MakeSocketPair(asio::io_context& io) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  TcpClient test;
  EXPECT_EQ(test.Connect(ntohs(a.sin_port)), 0);
  int rfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  EXPECT_GE(rfd, 0);
  return SocketPair{std::move(test), asio::ip::tcp::socket(io, asio::ip::tcp::v4(), rfd)};
}

// Listening starts before the constructor returns, so clients may connect before the loop first
// runs. The accept loop shares the state and can outlive this object.
EchoServer::EchoServer(asio::any_io_executor ex, int port, bool silent) : state_(std::make_shared<State>()) {
  asio::ip::tcp::acceptor acceptor(ex);
  asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(at.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  // Everything is passed as a parameter, which the coroutine keeps in its frame. Captures would
  // live in the lambda object, which is gone once the constructor returns.
  auto loop = [](asio::ip::tcp::acceptor a, std::shared_ptr<State> state, bool silent) -> asio::awaitable<void> {
    for (;;) {
      auto [err, s] = co_await a.async_accept(runtime::AsTuple);
      if (err) co_return;
      ++state->accepted;
      // A silent server leaves s to the end of this pass, where its destructor closes the
      // connection.
      if (!silent) asio::co_spawn(a.get_executor(), echo(std::move(s)), asio::detached);
    }
  };
  asio::co_spawn(ex, loop(std::move(acceptor), state_, silent), asio::detached);
}

bool RunTransfers(std::span<Transfer> transfers, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (auto& t : transfers) ::fcntl(t.fd, F_SETFL, ::fcntl(t.fd, F_GETFL) | O_NONBLOCK);
  std::vector<pollfd> fds;
  std::vector<Transfer*> owners;
  char buf[65536];
  for (;;) {
    // Rebuilt each round with just the directions still unfinished: a writable socket with nothing
    // left to send would wake poll constantly. An empty list means all transfers are complete.
    fds.clear();
    owners.clear();
    for (auto& t : transfers) {
      short events = 0;
      if (t.sent < t.out.size()) events |= POLLOUT;
      if (t.in.size() < t.expectIn) events |= POLLIN;
      if (events) {
        fds.push_back(pollfd{t.fd, events, 0});
        owners.push_back(&t);
      }
    }
    if (fds.empty()) return true;
    int r = ::poll(fds.data(), fds.size(), msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Transfer& t = *owners[i];
      if (fds[i].revents & POLLOUT) {
        ssize_t n = ::send(t.fd, t.out.data() + t.sent, t.out.size() - t.sent, MSG_NOSIGNAL);
        if (n > 0) t.sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Never reads past the expected size. With 100000 expected and 65536 received, it asks for
        // at most 34464 and leaves later bytes in the socket.
        ssize_t n = ::recv(t.fd, buf, std::min(sizeof buf, t.expectIn - t.in.size()), 0);
        if (n > 0) t.in.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
      }
    }
  }
}

// The same seed gives the same bytes, so a failing transfer can be repeated.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing also shows the descriptor of opendir, so 4 entries give 3.
  return n - 1;  // the directory's own descriptor
}

// Checks at least once, even with a zero timeout, and runs done on the calling thread.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool WaitForDescriptors(int n, std::chrono::milliseconds timeout) {
  return WaitUntil([n] { return OpenDescriptors() <= n; }, timeout);
}

}  // namespace ondavel::testing
