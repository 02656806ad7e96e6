// The least a TCP relay can do: accept, dial the one target, and move each direction with blocking
// splice through a pipe, on a thread of its own. No loop, no header, no settings, no bounds. The
// benchmarks run it beside ondavel so that a relay's own cost can be told from the cost of the
// extra hop itself, which no relay avoids.
//   floor-relay LISTEN_PORT TARGET_PORT      (both on 127.0.0.1; runs until killed)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace {

constexpr int kPipeBytes = 256 << 10;  // as ondavel's pipes

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Both sockets of one relay; closed when both directions are done with them.
struct Pair {
  int client, target;
  ~Pair() {
    ::close(client);
    ::close(target);
  }
};

// Moves from -> pipe -> to until from ends; true when it ended cleanly.
bool move(int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    std::perror("floor-relay: pipe");
    return false;
  }
  ::fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
  ssize_t in;
  while ((in = ::splice(from, nullptr, p[1], nullptr, kPipeBytes, SPLICE_F_MOVE)) > 0) {
    while (in > 0) {
      const ssize_t out = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(in), SPLICE_F_MOVE);
      if (out <= 0) break;
      in -= out;
    }
    if (in > 0) break;
  }
  ::close(p[0]);
  ::close(p[1]);
  return in == 0;
}

// One direction. A clean end passes the half-close on; a failure ends both directions, so that
// neither end takes a broken relay for a finished one. `pair` is only held: the sockets stay open
// while either direction runs.
void pump([[maybe_unused]] std::shared_ptr<Pair> pair, int from, int to) {
  if (move(from, to)) {
    ::shutdown(to, SHUT_WR);
  } else {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor-relay LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const sockaddr_in self = loopback(std::atoi(argv[1])), target = loopback(std::atoi(argv[2]));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("floor-relay: listen");
    return 1;
  }
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("floor-relay: accept");  // out of descriptors or memory: stop, not spin
      return 1;
    }
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      std::perror(out < 0 ? "floor-relay: socket" : "floor-relay: connect");
      ::close(client);
      if (out >= 0) ::close(out);
      continue;
    }
    // Both ends pass small writes on at once, as every relay in the bench does.
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Pair> pair(new Pair{client, out});
    try {
      std::thread(pump, pair, client, out).detach();
      std::thread(pump, pair, out, client).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: a direction already running ends, and the last holder closes both.
      std::fprintf(stderr, "floor-relay: thread: %s\n", e.what());
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(out, SHUT_RDWR);
    }
  }
}
