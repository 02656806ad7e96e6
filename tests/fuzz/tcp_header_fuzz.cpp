// A TCP client's stream, arbitrary, through the real TCP forwarder: the first two bytes name the
// port, the rest must reach the target unchanged when that port is forwarded, and nothing must reach
// it otherwise. Runs in a network namespace of its own, on loopback.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "forward/tcp.hpp"
#include "netns.hpp"
#include "protocol.hpp"
#include "runtime/as_tuple.hpp"

namespace {

using asio::ip::tcp;
using ondavel::protocol::kServicePort;
constexpr int kTarget = 7000;       // forwarded, listening
constexpr int kTargetGone = 7001;   // forwarded, nothing listening

// Counts run on over all inputs, so a test compares them with a copy taken before; received is
// cleared after each input.
struct Target {
  std::string received;
  int connections = 0;
  int ended = 0;
};

// Set once by LLVMFuzzerInitialize and never freed, so the coroutines left suspended between
// inputs keep valid objects.
asio::io_context* io;
Target* target;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Takes one connection at a time and never writes. ended is raised last, after the final bytes are
// in received, so whoever sees it rise can compare the data.
asio::awaitable<void> serveTarget(tcp::acceptor& listener) {
  for (;;) {
    auto [err, conn] = co_await listener.async_accept(ondavel::runtime::AsTuple);
    if (err) co_return;
    ++target->connections;
    char buf[4096];
    for (;;) {
      auto [rerr, n] = co_await conn.async_read_some(asio::buffer(buf), ondavel::runtime::AsTuple);
      // On an error n is 0, so nothing is appended.
      target->received.append(buf, n);
      if (rerr) break;
    }
    // A reset leaves no TIME_WAIT behind, so a long run does not run out of ports.
    asio::error_code ignored;
    conn.set_option(asio::socket_base::linger(true, 0), ignored);
    conn.close(ignored);
    ++target->ended;
  }
}

// bytes lives in the coroutine frame, but done refers to a variable of the caller, which must not
// return before it is true.
asio::awaitable<void> client(std::string bytes, bool& done) {
  tcp::socket s(*io);
  const tcp::endpoint service(asio::ip::address_v4::loopback(), kServicePort);
  auto [cerr] = co_await s.async_connect(service, ondavel::runtime::AsTuple);
  check(!cerr, "service refused the connection");
  auto [werr, written] = co_await asio::async_write(s, asio::buffer(bytes), ondavel::runtime::AsTuple);
  asio::error_code ignored;
  // Closing only the sending side marks the end of the stream and still lets the loop below read
  // until the service closes.
  s.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[4096];
  for (;;) {  // the service sends nothing back here: the target never writes
    auto [rerr, n] = co_await s.async_read_some(asio::buffer(buf), ondavel::runtime::AsTuple);
    check(n == 0, "bytes came back from a silent target");
    if (rerr) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(ondavel::testing::EnterOwnNetworkNamespace(), "needs root for a network namespace of its own");
  // Lets new outgoing connections reuse ports in TIME_WAIT, since each input opens at least one;
  // where the file cannot be opened the run goes on without.
  if (int fd = ::open("/proc/sys/net/ipv4/tcp_tw_reuse", O_WRONLY); fd >= 0) {
    (void)!::write(fd, "1", 1);
    ::close(fd);
  }
  // The forwarder's log lines would drown the fuzzer's own report.
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);

  io = new asio::io_context(1);
  target = new Target;
  auto forwarded = [](ondavel::net::Proto, int port, ondavel::lease::Revoke)
      -> asio::awaitable<std::optional<ondavel::lease::TargetLease>> {
    // kTargetGone is leased so that dialling a port with no listener is covered as well.
    if (port != kTarget && port != kTargetGone && port != kServicePort) co_return std::nullopt;
    std::optional<ondavel::lease::TargetLease> lease(std::in_place, port, nullptr);
    co_return lease;
  };
  auto fwdr = ondavel::forward::NewTCPForwarder(io->get_executor(), forwarded, kServicePort, ondavel::log::Level::Error);
  check(fwdr.has_value(), "forwarder cannot listen");
  // Released and never deleted, because its Start coroutine runs on io across all inputs.
  auto* forwarder = fwdr->release();
  asio::co_spawn(*io, forwarder->Start(), asio::detached);
  auto* listener = new tcp::acceptor(*io, {asio::ip::address_v4::loopback(), kTarget});
  asio::co_spawn(*io, serveTarget(*listener), asio::detached);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Fewer than two bytes name no port: -1 matches nothing, reaches is false, and substr(2) below
  // is never called on a short string.
  const int port = size >= 2 ? ondavel::protocol::DecodeHeader(std::span<const std::uint8_t, 2>(data, 2)) : -1;
  const bool reaches = port == kTarget;
  const Target before = *target;
  bool done = false;
  asio::co_spawn(*io, client(bytes, done), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The client can be done before serveTarget has closed its side, so a forwarded input waits for
  // both.
  while (!(done && (!reaches || target->ended > before.ended))) {
    check(std::chrono::steady_clock::now() < deadline, "connection did not end within 10 s");
    // The short limit returns control to the deadline test even when no handler becomes ready.
    io->run_one_for(std::chrono::milliseconds(100));
  }
  if (reaches) {
    check(target->connections == before.connections + 1, "forwarded port not dialled once");
    check(target->received.substr(before.received.size()) == bytes.substr(2), "bytes lost or changed on the way");
  } else {
    check(target->connections == before.connections, "a port not forwarded was dialled");
  }
  target->received.clear();
  return 0;
}
