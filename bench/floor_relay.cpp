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

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// from -> pipe -> to until from ends or either side fails; then ends to's input.
// `pair` is only held: the sockets stay open while either direction runs.
void pump([[maybe_unused]] std::shared_ptr<Pair> pair, int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    ::fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
    for (;;) {
      ssize_t in = ::splice(from, nullptr, p[1], nullptr, kPipeBytes, SPLICE_F_MOVE);
      if (in <= 0) break;
      while (in > 0) {
        const ssize_t out = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(in), SPLICE_F_MOVE);
        if (out <= 0) break;
        in -= out;
      }
      if (in > 0) break;
    }
    ::close(p[0]);
    ::close(p[1]);
  }
  ::shutdown(to, SHUT_WR);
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
    if (client < 0) continue;
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      std::perror("floor-relay: connect");
      ::close(client);
      if (out >= 0) ::close(out);
      continue;
    }
    // Both ends pass small writes on at once, as every relay in the bench does.
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Pair> pair(new Pair{client, out});
    std::thread(pump, pair, client, out).detach();
    std::thread(pump, pair, out, client).detach();
  }
}
