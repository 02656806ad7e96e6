/*
 * Accepts local connections one at a time and starts a task for each, which dials the guest port
 * through the service and relays until the connection is over. The accept loop does not await that
 * task, so a slow dial does not hold up the next client.
 */
#include "connect/tcp_forward.hpp"

#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "connect/dial.hpp"
#include "connect/relay.hpp"
#include "connect/report.hpp"
#include "net/tcp_settings.hpp"
#include "runtime/as_tuple.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::connect {

namespace {

using tcp = asio::ip::tcp;

// An accept failure such as running out of descriptors repeats at once; a pause keeps it from spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The socket and the shared pointer are taken by value, so the coroutine's frame keeps both alive
// while it is suspended.
asio::awaitable<void> forwardConnection(tcp::socket local, std::shared_ptr<const ServiceAddress> service,
                                        std::uint16_t guestPort) {
  net::ApplyTcpSettings(local);
  auto remote = co_await DialGuest(*service, guestPort);
  if (Failed(remote)) co_return;  // closing the local connection tells its client
  // The relay only borrows the two sockets, so it is awaited here, where they live.
  co_await RelayConnections(local, *remote);
}

}  // namespace

asio::awaitable<tcp::socket> AcceptNext(tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, local] = co_await acceptor.async_accept(runtime::AsTuple);
    // The move is spelled out because a structured binding is not moved implicitly and a socket
    // cannot be copied.
    if (!ec) co_return std::move(local);
    Complain("cannot accept a connection: " + ec.message());
    pause.expires_after(kAcceptRetryPause);
    co_await pause.async_wait(runtime::AsTuple);
  }
}

asio::awaitable<int> ServeTcpForward(tcp::acceptor acceptor, std::shared_ptr<const ServiceAddress> service,
                                     std::uint16_t guestPort) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto local = co_await AcceptNext(acceptor);
    tasks::StartTask(ex, forwardConnection(std::move(local), service, guestPort), "tcp forward connection",
                       tasks::TaskOwner::Client(ComplainOfTask));
  }
}

}  // namespace ondavel::connect
