// ondavel-connect driven as a child process against small in-test fakes of the service: a TCP
// listener that checks the port header and echoes, and a UDP echo that reports the source port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/fake_monitor.hpp"
#include "support/loopback_peers.hpp"
#include "support/service_process.hpp"
#include "support/sock_addr.hpp"
#include "version.hpp"

namespace {

using namespace std::chrono_literals;
using ondavel::testing::ProcessOptions;
using ondavel::testing::ServiceProcess;
using ondavel::testing::SockAddr;

const std::string kClient = ONDAVEL_CONNECT_BIN;

// Guest ports the fake service answers in its own way; every other port is echoed.
constexpr std::uint16_t kSayByeAndClose = 7;
constexpr std::uint16_t kReset = 9;

// ---- small socket helpers -------------------------------------------------------------------

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Fd BoundSocket(int type, const std::string& host, std::uint16_t port) {
  SockAddr a = SockAddr::Of(host, port);
  Fd s(socket(a.storage.ss_family, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (type == SOCK_STREAM) setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s.fd, a.get(), a.len) != 0) return Fd{};
  return s;
}

// A port nothing uses right now (each test has a network namespace of its own). Taken below the
// ephemeral range, so a socket bound to port 0 before the client binds this one cannot be given it;
// each call gives a new port.
std::uint16_t FreePort(int type) {
  static std::uint16_t next = 21000;
  for (; next < 32768; ++next) {
    if (Fd s = BoundSocket(type, "127.0.0.1", next); s.fd >= 0) return next++;
  }
  return 0;  // none left: the client's "invalid port" error makes the test fail plainly
}

// Gives up after `timeout`, so a reader that went away cannot block the test.
bool WriteAll(int fd, const std::string& data, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // a pipe or file the test opened itself
      n = ::write(fd, data.data() + done, data.size() - done);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the end of the stream (or `upTo` bytes), or what arrived before `timeout`.
// `ended` tells whether the stream's end was seen.
std::string ReadAll(int fd, std::chrono::milliseconds timeout = 20s, bool* ended = nullptr,
                    std::size_t upTo = std::string::npos) {
  std::string out;
  if (ended) *ended = false;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (out.size() >= upTo || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, upTo - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = n == 0;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// ---- the fakes ------------------------------------------------------------------------------

// The service's TCP side: reads the 2-byte header (least significant byte first), records it and
// echoes the rest, passing the client's half-close on.
class FakeTcpService {
 public:
  explicit FakeTcpService(const std::string& host = "127.0.0.1") : listener_(BoundSocket(SOCK_STREAM, host, 0)) {
    listen(listener_.fd, 64);
    port_ = BoundPort(listener_.fd);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeTcpService() {
    shutdown(listener_.fd, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }

  std::uint16_t Port() const { return port_; }
  std::vector<std::uint16_t> Headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(Fd(fd)); });
    }
  }

  void serve(Fd conn) {
    ondavel::protocol::Header header{};
    if (recv(conn.fd, header.data(), header.size(), MSG_WAITALL) != 2) return forget(conn.fd);
    const std::uint16_t port = ondavel::protocol::DecodeHeader(header);
    {
      std::lock_guard lock(mu_);
      headers_.push_back(port);
    }
    if (port == kSayByeAndClose) {
      WriteAll(conn.fd, "bye\n");
    } else if (port == kReset) {
      linger hard{1, 0};
      setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      char buf[65536];
      for (ssize_t n; (n = recv(conn.fd, buf, sizeof buf, 0)) > 0;) {
        if (!WriteAll(conn.fd, std::string(buf, static_cast<std::size_t>(n)))) break;
      }
      shutdown(conn.fd, SHUT_WR);
    }
    forget(conn.fd);
  }

  void forget(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
  }

  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<std::uint16_t> headers_;
};

// The service's UDP side: answers each datagram with "<source port>|<payload>".
class FakeUdpService {
 public:
  FakeUdpService() : socket_(BoundSocket(SOCK_DGRAM, "127.0.0.1", 0)) {
    port_ = BoundPort(socket_.fd);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUdpService() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  void serve() {
    char buf[65536];
    while (!stop_) {
      pollfd p{socket_.fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(socket_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string reply = std::to_string(ntohs(from.sin_port)) + "|" + std::string(buf, static_cast<std::size_t>(n));
      sendto(socket_.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Fd socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the client as a child process with its standard streams apart -----------------------------

class ClientProcess {
 public:
  // `stdinFd`/`stdoutFd` are handed to the child as they are (the test keeps them); -1: a pipe.
  explicit ClientProcess(std::vector<std::string> args, int stdinFd = -1, int stdoutFd = -1) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    if (stdinFd < 0) pipe2(in, O_CLOEXEC);
    if (stdoutFd < 0) pipe2(out, O_CLOEXEC);
    pipe2(err, O_CLOEXEC);
    std::vector<char*> argv{const_cast<char*>(kClient.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(stdinFd >= 0 ? stdinFd : in[0], STDIN_FILENO);
      dup2(stdoutFd >= 0 ? stdoutFd : out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(kClient.c_str(), argv.data());
      _exit(127);
    }
    stdin_ = Fd(in[1]);
    for (int childEnd : {in[0], out[1], err[1]}) {
      if (childEnd >= 0) close(childEnd);
    }
    if (out[0] >= 0) outReader_ = std::thread([this, own = Fd(out[0])] { out_ = ReadAll(own.fd, 60s); });
    errReader_ = std::thread([this, own = Fd(err[0])] { err_ = ReadAll(own.fd, 60s); });
  }
  ~ClientProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      WaitExit(5s);
    }
    stdin_.reset();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  int Stdin() const { return stdin_.fd; }
  void CloseStdin() { stdin_.reset(); }

  // Exit status (128 + signal when killed by one); the outputs are complete once it returns one.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      usleep(5000);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  Fd stdin_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// The forward modes run until stopped; ServiceProcess kills them when the test ends.
ProcessOptions Running(std::vector<std::string> args) {
  ProcessOptions options;
  options.binary = kClient;
  options.args = std::move(args);
  return options;
}

// Retries until something listens on host:port.
Fd ConnectWhenListening(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  SockAddr a = SockAddr::Of(host, port);
  while (std::chrono::steady_clock::now() < deadline) {
    Fd s(socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(s.fd, a.get(), a.len) == 0) return s;
    std::this_thread::sleep_for(20ms);
  }
  return Fd{};
}

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/ondavel-connect-XXXXXX";
  Fd fd(mkstemp(path));
  WriteAll(fd.fd, content);
  return path;
}

std::string FileContent(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return ReadAll(fd.fd, 5s);
}

// ---- standard input and output --------------------------------------------------------------

enum class StdioKind { Pipes, RegularFiles };
void PrintTo(StdioKind kind, std::ostream* os) { *os << (kind == StdioKind::Pipes ? "pipes" : "regular files"); }

class ConnectStdioRoundTrip : public ::testing::TestWithParam<StdioKind> {};

// 1 MB up and back intact: the end of input is passed on as a half-close and the client keeps
// reading until the service has sent everything back.
TEST_P(ConnectStdioRoundTrip, MegabyteComesBackIntact) {
  FakeTcpService service;
  const std::string data = RandomBytes(1 << 20, 1);
  const std::vector<std::string> args{"-p", std::to_string(service.Port()), "127.0.0.1", "2222"};

  if (GetParam() == StdioKind::Pipes) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    Fd readEnd(in[0]), writeEnd(in[1]);
    ClientProcess client(args, readEnd.fd);
    std::thread writer([&] {
      WriteAll(writeEnd.fd, data);
      writeEnd.reset();
    });
    auto status = client.WaitExit(60s);
    writer.join();
    ASSERT_EQ(status, 0) << client.Err();
    EXPECT_TRUE(client.Out() == data) << "got " << client.Out().size() << " of " << data.size() << " bytes";
    // The pipe's open description is shared with the test: the client must leave it blocking,
    // as a terminal shared with a shell must be left.
    EXPECT_EQ(fcntl(readEnd.fd, F_GETFL) & O_NONBLOCK, 0);
  } else {
    const std::string inPath = TempFile(data);
    const std::string outPath = TempFile("");
    Fd in(open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ClientProcess client(args, in.fd, out.fd);
    auto status = client.WaitExit(60s);
    const std::string got = FileContent(outPath);
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    ASSERT_EQ(status, 0) << client.Err();
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  }
  EXPECT_EQ(service.Headers(), std::vector<std::uint16_t>{2222});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectStdioRoundTrip, ::testing::Values(StdioKind::Pipes, StdioKind::RegularFiles),
                         [](const auto& info) { return info.param == StdioKind::Pipes ? "Pipes" : "RegularFiles"; });

// The service ending the connection ends the client even while its standard input stays open.
TEST(ConnectStdio, EndsWhenTheServiceEnds) {
  FakeTcpService service;
  struct Case {
    std::uint16_t guestPort;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {kSayByeAndClose, 0, "bye\n", ""},
      {kReset, 1, "", "failed: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guestPort);
    ClientProcess client({"-p", std::to_string(service.Port()), "127.0.0.1", std::to_string(c.guestPort)});
    auto status = client.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running with standard input open";
    EXPECT_EQ(*status, c.status) << client.Err();
    EXPECT_EQ(client.Out(), c.out);
    if (c.err.empty()) {
      EXPECT_EQ(client.Err(), "");
    } else {
      EXPECT_NE(client.Err().find(c.err), std::string::npos) << client.Err();
    }
  }
}

// ---- -L over TCP ----------------------------------------------------------------------------

struct TcpForwardCase {
  std::string name;
  std::string serviceHost;  // where the fake listens, and the HOST given to the client
  std::string hostArg;
  std::string bindPrefix;   // before LOCAL_PORT in the -L value
  std::string localHost;    // where the test's clients connect
};

void PrintTo(const TcpForwardCase& c, std::ostream* os) { *os << c.name; }

class ConnectTcpForward : public ::testing::TestWithParam<TcpForwardCase> {};

// Several clients at once, each with its own data, each through its own header-carrying connection.
TEST_P(ConnectTcpForward, RelaysManyConnectionsAtOnce) {
  const auto& param = GetParam();
  FakeTcpService service(param.serviceHost);
  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess client(Running({"-p", std::to_string(service.Port()), "-L",
                                 param.bindPrefix + std::to_string(local) + ":8080", param.hostArg}));
  ASSERT_GE(ConnectWhenListening(param.localHost, local).fd, 0) << client.Output();

  constexpr int kClients = 8;
  std::latch allGreeted(kClients);
  std::vector<std::string> sent(kClients), received(kClients);
  std::vector<char> greeted(kClients, false), ended(kClients, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      sent[i] = RandomBytes(256 * 1024, 100 + i);
      Fd s = ConnectWhenListening(param.localHost, local);
      // Every connection has to be relaying at the same time to get past the latch.
      const std::string hello = "hello " + std::to_string(i);
      WriteAll(s.fd, hello);
      greeted[i] = ReadAll(s.fd, 10s, nullptr, hello.size()) == hello;
      allGreeted.arrive_and_wait();
      std::thread writer([&] {
        WriteAll(s.fd, sent[i]);
        shutdown(s.fd, SHUT_WR);
      });
      bool end = false;
      received[i] = ReadAll(s.fd, 20s, &end);
      ended[i] = end;
      writer.join();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(greeted[i]) << "client " << i << " got no echo while the others were connected";
    EXPECT_TRUE(received[i] == sent[i]) << "client " << i << " got " << received[i].size() << " bytes";
    EXPECT_TRUE(ended[i]) << "client " << i << ": the service's end of the stream was not passed on";
  }
  const auto headers = service.Headers();
  EXPECT_GE(headers.size(), static_cast<std::size_t>(kClients));
  for (auto h : headers) EXPECT_EQ(h, 8080);
}

INSTANTIATE_TEST_SUITE_P(
    Binds, ConnectTcpForward,
    ::testing::Values(TcpForwardCase{"DefaultBindByName", "127.0.0.1", "localhost", "", "127.0.0.1"},
                      TcpForwardCase{"Ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1:", "127.0.0.1"},
                      TcpForwardCase{"Ipv6", "::1", "[::1]", "[::1]:", "::1"}),
    [](const auto& info) { return info.param.name; });

// With the service down, each local client is closed and told nothing; the forward keeps serving
// and says on standard error why.
TEST(ConnectTcpForwardDown, ClosesEachClientAndKeepsListening) {
  const std::uint16_t refused = FreePort(SOCK_STREAM);
  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess client(Running({"-p", std::to_string(refused), "-L", std::to_string(local) + ":80", "127.0.0.1"}));
  const std::string expected = "ondavel-connect: cannot connect to 127.0.0.1:" + std::to_string(refused) +
                               ": Connection refused";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Fd s = ConnectWhenListening("127.0.0.1", local);
    ASSERT_GE(s.fd, 0) << client.Output();
    bool ended = false;
    EXPECT_EQ(ReadAll(s.fd, 10s, &ended), "");
    EXPECT_TRUE(ended) << "attempt " << attempt;
  }
  EXPECT_TRUE(client.WaitForLine([&](const auto& line) { return line.raw == expected; }, 5s)) << client.Output();
  EXPECT_FALSE(client.WaitExit(0ms).has_value()) << client.Output();
}

// ---- -u -L ----------------------------------------------------------------------------------

// Sends until a reply comes (the client may still be starting), bounded in count and time.
std::string AskUdp(int fd, std::uint16_t port, const std::string& payload) {
  SockAddr to = SockAddr::Of("127.0.0.1", port);
  char buf[65536];
  for (int attempt = 0; attempt < 100; ++attempt) {
    sendto(fd, payload.data(), payload.size(), 0, to.get(), to.len);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    }
  }
  return "";
}

// Datagrams leave from the guest port; replies go to whoever sent last.
TEST(ConnectUdpForward, RoundTripFromTheGuestPortToTheLatestSender) {
  FakeUdpService service;
  const std::uint16_t local = FreePort(SOCK_DGRAM);
  ServiceProcess client(
      Running({"-p", std::to_string(service.Port()), "-u", "-L", std::to_string(local) + ":40053", "127.0.0.1"}));
  Fd first = BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  Fd second = BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);

  EXPECT_EQ(AskUdp(first.fd, local, "ping"), "40053|ping") << client.Output();
  EXPECT_EQ(AskUdp(second.fd, local, "pong"), "40053|pong") << client.Output();
  const std::string big = RandomBytes(60000, 7);
  EXPECT_TRUE(AskUdp(second.fd, local, big) == "40053|" + big);
  pollfd p{first.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a reply went to the earlier sender";
}

// ---- -D: the SOCKS5 server ------------------------------------------------------------------

using Bytes = std::string;  // raw protocol bytes

const Bytes kGreeting("\x05\x01\x00", 3);

Bytes NameRequest(const std::string& name, std::uint16_t port, char command = 1) {
  return Bytes{'\x05', command, '\x00', '\x03', static_cast<char>(name.size())} + name +
         Bytes{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

Bytes Reply(int code) { return Bytes{'\x05', static_cast<char>(code), '\x00', '\x01', 0, 0, 0, 0, 0, 0}; }
const Bytes kAccepted("\x05\x00", 2);
const Bytes kNoMethod("\x05\xff", 2);

// Sends `bytes` (then the end of the stream when `end`), and reads what comes back until the
// server closes the connection.
Bytes SocksExchange(std::uint16_t port, const Bytes& bytes, bool end, bool* closed) {
  Fd s = ConnectWhenListening("127.0.0.1", port);
  if (s.fd < 0) return "no listener";
  WriteAll(s.fd, bytes);
  if (end) shutdown(s.fd, SHUT_WR);
  return ReadAll(s.fd, 10s, closed);
}

// Greeting and request, then the reply; no connection when the reply was not the one expected.
Fd SocksConnect(std::uint16_t port, const Bytes& request, const Bytes& expectedReply,
                const std::string& host = "127.0.0.1") {
  Fd s = ConnectWhenListening(host, port);
  if (s.fd < 0 || !WriteAll(s.fd, kGreeting + request)) return Fd{};
  if (ReadAll(s.fd, 10s, nullptr, 2 + expectedReply.size()) != kAccepted + expectedReply) return Fd{};
  return s;
}

std::string Hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

struct SocksBadCase {
  std::string name;
  Bytes sent;
  bool end;      // the client ends its stream after sending
  Bytes answer;  // everything the server sends before it closes
};

// Each bad greeting or request gets the reply RFC 1928 has for it (where there is one), the
// connection is closed, one line goes to standard error, and nothing reaches the service.
TEST(ConnectSocks, BadInputsAreAnsweredAndNeverReachTheService) {
  FakeTcpService service;
  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess client(Running({"-p", std::to_string(service.Port()), "-D", std::to_string(local), "-n", "vm1",
                                 "127.0.0.1"}));
  std::vector<SocksBadCase> cases = {
      {"wrong version", Bytes("\x04\x01\x00\x16\x7f\x00\x00\x01\x00", 9), false, kNoMethod},
      {"no methods", Bytes("\x05\x00", 2), false, kNoMethod},
      {"password only", Bytes("\x05\x01\x02", 3), false, kNoMethod},
      {"unknown address type", kGreeting + Bytes("\x05\x01\x00\x02\x01\x02\x03\x04\x00\x50", 10), false,
       kAccepted + Reply(8)},
      {"name longer than given", kGreeting + Bytes("\x05\x01\x00\x03\x28vm1\x00\x16", 10), true,
       kAccepted + Reply(1)},
      // Its first three bytes pass for a greeting; what follows is no request.
      {"request before greeting", NameRequest("vm1", 22), false, kAccepted + Reply(1)},
      {"BIND", kGreeting + NameRequest("vm1", 22, 2), false, kAccepted + Reply(7)},
      {"UDP ASSOCIATE", kGreeting + NameRequest("vm1", 22, 3), false, kAccepted + Reply(7)},
      {"a guest name's suffix", kGreeting + NameRequest("vm1.example.com", 80), false, kAccepted + Reply(2)},
      {"a name with a line break", kGreeting + NameRequest("vm1\nondavel-connect: fake", 80), false,
       kAccepted + Reply(2)},
      {"another IPv4 address", kGreeting + Bytes("\x05\x01\x00\x01\x7f\x00\x00\x02\x00\x50", 10), false,
       kAccepted + Reply(2)},
      {"port 0", kGreeting + NameRequest("vm1", 0), false, kAccepted + Reply(2)},
  };
  // A good exchange cut short at each byte: a piece of the greeting is refused as a greeting, a piece
  // of the request as a request.
  const Bytes good = kGreeting + NameRequest("vm1", 22);
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut), true,
                     cut < kGreeting.size() ? kNoMethod : kAccepted + Reply(1)});
  }
  cases.push_back({"another host", kGreeting + NameRequest("example.com", 80), false, kAccepted + Reply(2)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const Bytes got = SocksExchange(local, c.sent, c.end, &closed);
    EXPECT_EQ(Hex(got), Hex(c.answer)) << client.Output();
    EXPECT_TRUE(closed) << "still open";
  }
  // A connection that ends before saying anything is no request.
  bool closed = false;
  EXPECT_EQ(SocksExchange(local, "", true, &closed), "");
  EXPECT_TRUE(closed);

  // The lines come in the order of the cases; the last one's means all are there (the leading ": "
  // keeps "vm1.example.com", an earlier case's, from passing for it).
  ASSERT_TRUE(client.WaitForLine(
      [](const auto& line) { return line.raw.find(": example.com:80 is not the guest") != std::string::npos; }, 10s))
      << client.Output();
  // One line each, whatever bytes the client's names hold.
  const auto lines = client.Lines();
  EXPECT_EQ(lines.size(), cases.size()) << client.Output();
  for (const auto& line : lines) {
    EXPECT_TRUE(line.raw.starts_with("ondavel-connect: SOCKS client 127.0.0.1:")) << line.raw;
  }
  EXPECT_NE(client.Output().find("command BIND not supported"), std::string::npos) << client.Output();
  EXPECT_TRUE(service.Headers().empty()) << service.Headers().size() << " connections reached the service";
}

// The guest by HOST and by each -n NAME, as a name in any case, an IPv4 and an IPv6 address; the
// CONNECT port is the guest port; data sent before the reply is not lost; success says nothing.
TEST(ConnectSocks, ConnectsTheGuestByNameAndAddress) {
  FakeTcpService service;
  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess client(Running({"-p", std::to_string(service.Port()), "-D", "127.0.0.1:" + std::to_string(local),
                                 "-n", "Vm1", "-n", "[::1]", "localhost"}));
  struct Case {
    std::string name;
    Bytes request;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"HOST", NameRequest("LocalHost", 2201), 2201},
      {"-n name", NameRequest("vm1", 2202), 2202},
      {"-n address as IPv6", Bytes("\x05\x01\x00\x04", 4) + Bytes(15, '\0') + Bytes("\x01\x08\x9b", 3), 2203},
      {"-n address as a name", NameRequest("::1", 2204), 2204},
  };
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd s = SocksConnect(local, c.request, Reply(0));
    ASSERT_GE(s.fd, 0) << client.Output();
    ASSERT_TRUE(WriteAll(s.fd, "hello " + c.name));
    shutdown(s.fd, SHUT_WR);
    bool ended = false;
    EXPECT_EQ(ReadAll(s.fd, 10s, &ended), "hello " + c.name);
    EXPECT_TRUE(ended);
    ports.push_back(c.port);
  }
  {
    // Greeting, request and data in one write, as a client that does not wait for the replies.
    Fd s = ConnectWhenListening("127.0.0.1", local);
    ASSERT_TRUE(WriteAll(s.fd, kGreeting + NameRequest("vm1", 2205) + "early bytes"));
    shutdown(s.fd, SHUT_WR);
    EXPECT_EQ(Hex(ReadAll(s.fd, 10s)), Hex(kAccepted + Reply(0) + "early bytes"));
    ports.push_back(2205);
  }
  EXPECT_EQ(service.Headers(), ports);
  EXPECT_EQ(client.Output(), "");
}

// The service down: "connection refused" to the SOCKS client, one line on standard error.
TEST(ConnectSocks, ServiceDownIsConnectionRefused) {
  const std::uint16_t refused = FreePort(SOCK_STREAM);
  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess client(Running({"-p", std::to_string(refused), "-D", std::to_string(local), "127.0.0.1"}));
  bool closed = false;
  EXPECT_EQ(Hex(SocksExchange(local, kGreeting + NameRequest("127.0.0.1", 22), false, &closed)),
            Hex(kAccepted + Reply(5)));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(
      client.WaitForLine([](const auto& line) { return line.raw.find("Connection refused") != std::string::npos; }))
      << client.Output();
}

// Clients that connect and say nothing, or stop halfway, take nothing from the others and are
// closed once the handshake limit has passed.
TEST(ConnectSocks, SilentClientsAreClosedAndBlockNobody) {
  FakeTcpService service;
  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess client(Running({"-p", std::to_string(service.Port()), "-D", std::to_string(local), "127.0.0.1"}));
  constexpr int kSilent = 200;
  std::vector<Fd> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(ConnectWhenListening("127.0.0.1", local));
    ASSERT_GE(silent.back().fd, 0);
  }
  Fd halfway = ConnectWhenListening("127.0.0.1", local);
  ASSERT_TRUE(WriteAll(halfway.fd, kGreeting + Bytes("\x05\x01", 2)));

  Fd working = SocksConnect(local, NameRequest("127.0.0.1", 80), Reply(0));
  ASSERT_GE(working.fd, 0) << client.Output();
  ASSERT_TRUE(WriteAll(working.fd, "ping"));
  EXPECT_EQ(ReadAll(working.fd, 10s, nullptr, 4), "ping");

  bool ended = false;
  EXPECT_EQ(Hex(ReadAll(halfway.fd, 20s, &ended)), Hex(kAccepted));
  EXPECT_TRUE(ended) << "a client stopped halfway was not closed";
  int closed = 0;
  for (auto& s : silent) {
    EXPECT_EQ(ReadAll(s.fd, 20s, &ended), "");
    closed += ended;
  }
  EXPECT_EQ(closed, kSilent);
  // Only the client that said something is worth a line.
  EXPECT_TRUE(
      client.WaitForLine([](const auto& line) { return line.raw.find("no request within 5 s") != std::string::npos; }))
      << client.Output();
  EXPECT_EQ(client.Lines().size(), 1u) << client.Output();
  // The working connection outlives the handshake limit.
  ASSERT_TRUE(WriteAll(working.fd, "pong"));
  EXPECT_EQ(ReadAll(working.fd, 10s, nullptr, 4), "pong");
  EXPECT_EQ(service.Headers(), std::vector<std::uint16_t>{80});
}

// ---- several forwards in one process --------------------------------------------------------

// Two TCP forwards, a UDP forward and a SOCKS server from one command line, all in use at once.
TEST(ConnectForwards, TcpUdpAndSocksInOneProcess) {
  FakeUdpService udpService;
  // One -p for both: the service's TCP side is a listener of the test's on the UDP fake's port.
  const std::uint16_t servicePort = udpService.Port();
  Fd tcpOnUdpPort = BoundSocket(SOCK_STREAM, "127.0.0.1", servicePort);
  ASSERT_GE(tcpOnUdpPort.fd, 0);
  ASSERT_EQ(listen(tcpOnUdpPort.fd, 16), 0);

  const std::uint16_t first = FreePort(SOCK_STREAM), second = FreePort(SOCK_STREAM);
  const std::uint16_t socksPort = FreePort(SOCK_STREAM), udpLocal = FreePort(SOCK_DGRAM);
  ServiceProcess client(Running({"-p", std::to_string(servicePort), "-L", std::to_string(first) + ":8081", "-u", "-L",
                                 std::to_string(udpLocal) + ":40054", "-D", "[::1]:" + std::to_string(socksPort),
                                 "-L", "[::1]:" + std::to_string(second) + ":8082", "127.0.0.1"}));
  Fd a = ConnectWhenListening("127.0.0.1", first);
  Fd b = ConnectWhenListening("::1", second);
  Fd c = SocksConnect(socksPort, NameRequest("127.0.0.1", 8083), Reply(0), "::1");
  ASSERT_GE(a.fd, 0) << client.Output();
  ASSERT_GE(b.fd, 0) << client.Output();
  ASSERT_GE(c.fd, 0) << client.Output();
  Fd u = BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  EXPECT_EQ(AskUdp(u.fd, udpLocal, "dgram"), "40054|dgram") << client.Output();

  // The TCP connections arrive at the listener on the service port, each with its header.
  std::vector<std::uint16_t> headers;
  for (int i = 0; i < 3; ++i) {
    Fd conn(accept4(tcpOnUdpPort.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn.fd, 0);
    std::string header = ReadAll(conn.fd, 10s, nullptr, 2);
    ASSERT_EQ(header.size(), 2u);
    headers.push_back(ondavel::protocol::DecodeHeader(
        std::span<const std::uint8_t, 2>(reinterpret_cast<const std::uint8_t*>(header.data()), 2)));
  }
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (std::vector<std::uint16_t>{8081, 8082, 8083}));
  EXPECT_EQ(client.Output(), "");
}

// ---- failures -------------------------------------------------------------------------------

// Ports the forward modes need that are taken: a usage error, one line naming the option, status 2.
TEST(ConnectFailures, PortsInUse) {
  Fd udpGuest = BoundSocket(SOCK_DGRAM, "0.0.0.0", 40053);
  Fd tcpLocal = BoundSocket(SOCK_STREAM, "127.0.0.1", 0);
  ASSERT_EQ(listen(tcpLocal.fd, 1), 0);
  const std::string taken = std::to_string(BoundPort(tcpLocal.fd));
  const std::string freeUdp = std::to_string(FreePort(SOCK_DGRAM));
  const std::string freeTcp = std::to_string(FreePort(SOCK_STREAM));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-u", "-L", freeUdp + ":40053", "127.0.0.1"},
       "-u -L 127.0.0.1:" + freeUdp + ":40053: cannot send from UDP port 40053 (the guest port): Address already in use"},
      {{"-L", taken + ":80", "127.0.0.1"},
       "-L 127.0.0.1:" + taken + ":80: cannot listen on 127.0.0.1:" + taken + ": Address already in use"},
      // Taken behind free ones: nothing of the command line is served.
      {{"-L", freeTcp + ":80", "-u", "-L", freeUdp + ":40055", "-D", taken, "127.0.0.1"},
       "-D 127.0.0.1:" + taken + ": cannot listen on 127.0.0.1:" + taken + ": Address already in use"},
  };
  for (const auto& c : cases) {
    ClientProcess client(c.args);
    EXPECT_EQ(client.WaitExit(10s), 2);
    EXPECT_EQ(client.Err(), "ondavel-connect: " + c.err + "\n");
  }
}

// Bad command lines exit with 2, failures at run time with 1, each with one line on standard error.
TEST(ConnectFailures, CommandLineAndRuntimeErrors) {
  const std::string refused = std::to_string(FreePort(SOCK_STREAM));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the one line
  };
  const Case cases[] = {
      {{}, 2, "missing HOST and GUEST_PORT"},
      {{"127.0.0.1"}, 2, "missing GUEST_PORT"},
      {{"127.0.0.1", "0"}, 2, "GUEST_PORT 0 is out of range (1-65535)"},
      {{"127.0.0.1", "65536"}, 2, "GUEST_PORT 65536 is out of range"},
      {{"127.0.0.1", "123456789012345678901234"}, 2, "is out of range"},
      {{"127.0.0.1", "ssh"}, 2, "GUEST_PORT \"ssh\" is not a number"},
      {{"127.0.0.1", "22x"}, 2, "is not a number"},
      {{"127.0.0.1", "22", "33"}, 2, "unexpected argument \"33\""},
      {{"-p", "70000", "127.0.0.1", "22"}, 2, "SERVICE_PORT 70000 is out of range"},
      {{"127.0.0.1", "22", "-p"}, 2, "-p needs a value"},
      {{"-x", "127.0.0.1", "22"}, 2, "unknown option \"-x\""},
      {{"-u", "127.0.0.1", "22"}, 2, "-u needs -L"},
      {{"-L", "8080:80"}, 2, "missing HOST"},
      {{"-L", "8080", "127.0.0.1"}, 2, "bad -L value \"8080\""},
      {{"-L", "::1:8080:80", "127.0.0.1"}, 2, "IPv6 BIND goes in brackets"},
      {{"-L", "[::1:8080:80", "127.0.0.1"}, 2, "missing ']'"},
      {{"-L", "8080:0", "127.0.0.1"}, 2, "GUEST_PORT 0 is out of range"},
      {{"-L", "1:2", "-L", "1:4", "127.0.0.1"}, 2, "-L 127.0.0.1:1:4: local TCP port 1 already taken by -L 127.0.0.1:1:2"},
      {{"-D", "1080", "-L", "1080:22", "h"}, 2, "local TCP port 1080 already taken by -D 127.0.0.1:1080"},
      {{"-u", "-L", "1:53", "-u", "-L", "2:53", "h"}, 2, "UDP guest port 53 already taken by -u -L 127.0.0.1:1:53"},
      {{"-D", "abc", "127.0.0.1"}, 2, "bad -D value \"abc\": PORT \"abc\" is not a number"},
      {{"-D", "::1:1080", "127.0.0.1"}, 2, "IPv6 BIND goes in brackets"},
      {{"-D", "[::1]1080", "127.0.0.1"}, 2, "expected ':' after ']'"},
      {{"-D", "1080", "127.0.0.1", "22"}, 2, "unexpected argument \"22\""},
      {{"-n", "vm", "-L", "1:2", "h"}, 2, "-n needs -D"},
      {{"-D", "1080", "-n", "", "h"}, 2, "-n NAME is empty"},
      {{"-u", "-D", "1080", "h"}, 2, "-u needs -L"},
      {{"-L", "1:2", "-u"}, 2, "-u needs -L"},
      {{"-D", "1080", "no-such-host.invalid"}, 1, "cannot resolve no-such-host.invalid"},
      {{"no-such-host.invalid", "22"}, 1, "cannot resolve no-such-host.invalid"},
      {{"-L", "8080:80", "no-such-host.invalid"}, 1, "cannot resolve no-such-host.invalid"},
      {{"-p", refused, "127.0.0.1", "22"}, 1, "cannot connect to 127.0.0.1:" + refused + ": Connection refused"},
      {{"-p", refused, "::1", "22"}, 1, "cannot connect to [::1]:" + refused + ": Connection refused"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ClientProcess client(c.args);
    client.CloseStdin();
    EXPECT_EQ(client.WaitExit(20s), c.status);
    EXPECT_TRUE(client.Err().starts_with("ondavel-connect: ")) << client.Err();
    EXPECT_NE(client.Err().find(c.err), std::string::npos) << client.Err();
    EXPECT_EQ(std::count(client.Err().begin(), client.Err().end(), '\n'), 1) << client.Err();
    EXPECT_EQ(client.Out(), "");
  }
}

TEST(ConnectFailures, HelpGoesToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    ClientProcess client({"127.0.0.1", flag});
    EXPECT_EQ(client.WaitExit(10s), 0);
    EXPECT_EQ(client.Err(), "");
    for (const char* part : {"Usage:", "ProxyCommand='ondavel-connect %h 22'", "latest local sender",
                             "before the guest's UDP", "-D [BIND:]PORT", "gives no acknowledgement",
                             "curl --socks5-hostname 127.0.0.1:1080", "ProxyCommand='nc -X 5 -x 127.0.0.1:1080 %h %p'",
                             "--proxy-server=socks5://127.0.0.1:1080", "-L 8080:80 -u -L 5353:53"}) {
      EXPECT_NE(client.Out().find(part), std::string::npos) << part;
    }
  }
}

TEST(ConnectFailures, VersionGoesToStandardOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"127.0.0.1", "22", "--version"}}) {
    ClientProcess client(args);
    EXPECT_EQ(client.WaitExit(10s), 0);
    EXPECT_EQ(client.Err(), "");
    EXPECT_EQ(client.Out(), "ondavel-connect " + std::string(ondavel::kVersion) + "\n");
  }
}

// A service address that takes the connection attempt but never answers: the client gives up.
TEST(ConnectFailures, GivesUpOnAServiceThatNeverAnswers) {
  // A listener whose one-slot queue is full silently drops further connection attempts.
  Fd full = BoundSocket(SOCK_STREAM, "127.0.0.1", 0);
  ASSERT_EQ(listen(full.fd, 0), 0);
  Fd occupant = ConnectWhenListening("127.0.0.1", BoundPort(full.fd));
  ASSERT_GE(occupant.fd, 0);

  ClientProcess client({"-p", std::to_string(BoundPort(full.fd)), "127.0.0.1", "22"});
  ASSERT_EQ(client.WaitExit(30s), 1) << "still waiting for the connection";
  EXPECT_NE(client.Err().find("no answer within 10 s"), std::string::npos) << client.Err();
}

// ---- through the real service --------------------------------------------------------------

// The built service with a monitor that makes every rule and an echo standing in for guest port
// 8080: a session the way ssh drives it (answer, then end of input) and a -L connection.
TEST(ConnectThroughService, StdioSessionAndLocalForward) {
  ondavel::testing::FakeMonitor monitor;
  ondavel::testing::TcpEchoServer echo(8080);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Fd outRead(out[0]), outWrite(out[1]);
  {
    ClientProcess client({"127.0.0.1", "8080"}, -1, outWrite.fd);
    outWrite.reset();
    ASSERT_TRUE(WriteAll(client.Stdin(), "ping\n"));
    EXPECT_EQ(ReadAll(outRead.fd, 10s, nullptr, 5), "ping\n") << service.Output();
    client.CloseStdin();
    EXPECT_EQ(client.WaitExit(10s), 0) << client.Err();
    EXPECT_EQ(client.Err(), "");
  }

  const std::uint16_t local = FreePort(SOCK_STREAM);
  ServiceProcess forward(Running({"-L", std::to_string(local) + ":8080", "127.0.0.1"}));
  Fd s = ConnectWhenListening("127.0.0.1", local);
  ASSERT_GE(s.fd, 0) << forward.Output();
  ASSERT_TRUE(WriteAll(s.fd, "hello"));
  EXPECT_EQ(ReadAll(s.fd, 10s, nullptr, 5), "hello") << forward.Output();

  const auto commands = monitor.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "hostfwd_add tcp::8080-20.20.20.21:8080"), commands.end());
}

}  // namespace
