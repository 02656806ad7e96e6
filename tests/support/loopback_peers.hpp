// Blocking loopback peers for whole-binary tests: echo servers standing in for guest ports and
// small client helpers. Every call is bounded in time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondavel::testing {

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Echoes every byte back on each accepted connection; one thread per connection.
class TcpEchoServer {
 public:
  explicit TcpEchoServer(std::uint16_t port, const char* host = "127.0.0.1");
  ~TcpEchoServer();
  int Accepted() const { return accepted_; }

 private:
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Echoes every datagram back to its sender; remembers the last sender's port.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(std::uint16_t port, const char* host = "127.0.0.1");
  ~UdpEchoServer();
  int Received() const { return received_; }
  std::uint16_t LastSenderPort() const { return lastSenderPort_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::atomic<std::uint16_t> lastSenderPort_{0};
  std::thread thread_;
};

Fd TcpConnect(std::uint16_t port, const char* host = "127.0.0.1");
// Connects to 127.0.0.1:port from the loopback address `from` (another client address).
Fd TcpConnectFrom(const char* from, std::uint16_t port);
bool SendAll(int fd, const std::string& data);
// Reads exactly n bytes, or what arrived before EOF/error/timeout.
std::string RecvExact(int fd, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when the peer closed (EOF or reset) within the timeout.
bool WaitClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The two-byte port header followed by `data`.
std::string WithHeader(std::uint16_t port, const std::string& data = "");

Fd UdpSocket(std::uint16_t bindPort = 0, const char* host = "127.0.0.1");
bool SendTo(int fd, const std::string& data, std::uint16_t port, const char* host = "127.0.0.1");
struct Datagram {
  std::string data;
  std::string fromHost;
  std::uint16_t fromPort = 0;
};
std::optional<Datagram> RecvFrom(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One UDP datagram whose source address and port no socket of the test holds, written through a raw
// socket (as anyone with CAP_NET_RAW could); false when it could not be sent.
bool SendSpoofed(const char* fromHost, std::uint16_t fromPort, const char* toHost, std::uint16_t toPort,
                 const std::string& data);

}  // namespace ondavel::testing
