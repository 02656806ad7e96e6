#include "loopback_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "protocol.hpp"

namespace ondavel::testing {

namespace {

sockaddr_in Addr(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

int Bound(int type, const char* host, std::uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(host, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind " + std::string(host) + ":" + std::to_string(port));
  }
  return fd;
}

bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

TcpEchoServer::TcpEchoServer(std::uint16_t port, const char* host) {
  listenFd_ = Bound(SOCK_STREAM, host, port);
  listen(listenFd_, 512);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!Readable(listenFd_, std::chrono::milliseconds(50))) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      threads_.emplace_back([this, fd] {
        char buf[16384];
        while (!stopping_) {
          if (!Readable(fd, std::chrono::milliseconds(50))) continue;
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0 || !SendAll(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
        }
        close(fd);
      });
    }
  });
}

TcpEchoServer::~TcpEchoServer() {
  stopping_ = true;
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listenFd_);
}

UdpEchoServer::UdpEchoServer(std::uint16_t port, const char* host) {
  fd_ = Bound(SOCK_DGRAM, host, port);
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stopping_) {
      if (!Readable(fd_, std::chrono::milliseconds(50))) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      lastSenderPort_ = ntohs(from.sin_port);
      sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  stopping_ = true;
  thread_.join();
  close(fd_);
}

Fd TcpConnect(std::uint16_t port, const char* host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Addr(host, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Fd();
  }
  return Fd(fd);
}

Fd TcpConnectFrom(const char* from, std::uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = Addr(from, 0), to = Addr("127.0.0.1", port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return Fd();
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RecvExact(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) break;
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return false;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

std::string WithHeader(std::uint16_t port, const std::string& data) {
  const protocol::Header header = protocol::EncodeHeader(port);
  return std::string(header.begin(), header.end()) + data;
}

Fd UdpSocket(std::uint16_t bindPort, const char* host) { return Fd(Bound(SOCK_DGRAM, host, bindPort)); }

bool SendTo(int fd, const std::string& data, std::uint16_t port, const char* host) {
  sockaddr_in a = Addr(host, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

std::optional<Datagram> RecvFrom(int fd, std::chrono::milliseconds timeout) {
  if (!Readable(fd, timeout)) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  return Datagram{std::string(buf, static_cast<std::size_t>(n)), host, ntohs(from.sin_port)};
}

bool SendSpoofed(const char* fromHost, std::uint16_t fromPort, const char* toHost, std::uint16_t toPort,
                 const std::string& data) {
  // The kernel writes the IP header with the raw socket's bound address as the source.
  Fd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  sockaddr_in from = Addr(fromHost, 0);
  if (!raw.valid() || bind(raw.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  std::string packet(8, '\0');
  const std::uint16_t header[4] = {htons(fromPort), htons(toPort), htons(static_cast<std::uint16_t>(8 + data.size())),
                                   0};  // no checksum
  std::memcpy(packet.data(), header, sizeof header);
  packet += data;
  sockaddr_in to = Addr(toHost, 0);
  return sendto(raw.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(packet.size());
}

}  // namespace ondavel::testing
