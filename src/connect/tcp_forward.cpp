#include "connect/tcp_forward.hpp"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "connect/dial.hpp"
#include "connect/listen_address.hpp"
#include "connect/relay.hpp"
#include "connect/report.hpp"
#include "net/tcp_settings.hpp"
#include "runtime/as_tuple.hpp"

namespace ondavel::connect {

namespace {

using tcp = asio::ip::tcp;

// An accept failure such as running out of descriptors repeats at once; a pause keeps it from spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

asio::awaitable<void> forwardConnection(tcp::socket local, std::shared_ptr<const ServiceAddress> service,
                                        std::uint16_t guestPort) {
  net::ApplyTcpSettings(local);
  auto remote = co_await DialGuest(*service, guestPort);
  if (Failed(remote)) co_return;  // closing the local connection tells its client
  co_await RelayConnections(local, *remote);
}

}  // namespace

asio::awaitable<int> RunTcpForward(const Options& options) {
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await ResolveService(options.host, options.servicePort);
  if (Failed(resolved)) co_return 1;
  auto service = std::make_shared<const ServiceAddress>(std::move(*resolved));
  auto acceptor = co_await ListenTcp(options.bindHost, options.localPort);
  if (Failed(acceptor)) co_return 1;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, local] = co_await acceptor->async_accept(runtime::AsTuple);
    if (ec) {
      Complain("cannot accept a connection: " + ec.message());
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(runtime::AsTuple);
      continue;
    }
    asio::co_spawn(ex, forwardConnection(std::move(local), service, options.guestPort), asio::detached);
  }
}

}  // namespace ondavel::connect
