/*
 * Runs a command line's forwards side by side in one process. RunForwards resolves the service
 * once, binds the sockets, puts the TCP ones into listening state and then spawns one serve
 * coroutine per forward. The coroutines share the service address and the SOCKS context as const
 * objects, and the first of them to end decides the exit status through FirstEnd.
 */
#include "connect/forwards.hpp"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "connect/dial.hpp"
#include "connect/listen_address.hpp"
#include "connect/report.hpp"
#include "connect/socks_server.hpp"
#include "connect/tcp_forward.hpp"
#include "connect/udp_forward.hpp"
#include "runtime/as_tuple.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::connect {

namespace {

using tcp = asio::ip::tcp;

// The pointer refers to an element of options.forwards, so the caller's Options must outlive the
// serve coroutines.
struct Opened {
  const Forward* forward;
  std::variant<tcp::acceptor, UdpForwardSockets> sockets;
};

// Ends the wait of RunForwards with the status of the first forward to end.
struct FirstEnd {
  explicit FirstEnd(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  // Empty until a forward ends, which is how later endings know they are not the first.
  std::optional<int> status;
};

asio::awaitable<int> serve(Opened opened, std::shared_ptr<const ServiceAddress> service,
                           std::shared_ptr<const SocksContext> socks) {
  // The variant already tells UDP from TCP, but a SOCKS server and a plain TCP forward both hold
  // an acceptor, so those two are told apart by kind.
  if (auto* udp = std::get_if<UdpForwardSockets>(&opened.sockets)) co_return co_await RunUdpForward(std::move(*udp));
  auto& acceptor = std::get<tcp::acceptor>(opened.sockets);
  if (opened.forward->kind == Mode::Socks) co_return co_await ServeSocks(std::move(acceptor), socks);
  co_return co_await ServeTcpForward(std::move(acceptor), service, opened.forward->guestPort);
}

}  // namespace

asio::awaitable<int> RunForwards(const Options& options) {
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await ResolveService(options.host, options.servicePort);
  if (Failed(resolved)) co_return 1;
  auto service = std::make_shared<const ServiceAddress>(*resolved);
  std::vector<std::string> names = options.guestNames;
  names.push_back(options.host);
  // HOST joins the -n names here, so a SOCKS request for HOST itself also counts as the guest.
  auto socks = std::make_shared<const SocksContext>(SocksContext{*resolved, socks::GuestNames(names)});

  std::vector<Opened> opened;
  for (const Forward& forward : options.forwards) {
    if (forward.kind == Mode::UdpForward) {
      auto sockets = co_await OpenUdpForward(Single(options, forward));
      if (!sockets) {
        Complain(Describe(forward) + ": " + sockets.error().text);
        co_return 2;
      }
      opened.push_back(Opened{&forward, std::move(*sockets)});
    } else {
      auto acceptor = co_await BindTcp(forward.bindHost, forward.localPort);
      if (!acceptor) {
        Complain(Describe(forward) + ": " + acceptor.error().text);
        co_return 2;
      }
      opened.push_back(Opened{&forward, std::move(*acceptor)});
    }
  }

  // On Linux, reuse_address lets two sockets bind one port while neither listens, so a conflict
  // can still appear at this step.
  for (auto& one : opened) {
    auto* acceptor = std::get_if<tcp::acceptor>(&one.sockets);
    if (!acceptor) continue;
    if (auto listening = StartListening(*acceptor); !listening) {
      Complain(Describe(*one.forward) + ": " + listening.error().text);
      co_return 2;
    }
  }

  auto end = std::make_shared<FirstEnd>(ex);
  // This expiry is never reached; the timer serves as an event that cancel triggers.
  end->timer.expires_at(asio::steady_timer::time_point::max());
  for (auto& one : opened) {
    auto run = serve(std::move(one), service, socks);
    asio::co_spawn(ex, std::move(run), [end](std::exception_ptr failure, int status) {
      if (failure) Complain("internal failure: " + tasks::WhatOf(failure));
      // If one forward ends with 1 and another later with 0, the result stays 1. An exception
      // counts as 1.
      if (end->status) return;
      end->status = failure ? 1 : status;
      end->timer.cancel();
    });
  }
  co_await end->timer.async_wait(runtime::AsTuple);
  co_return end->status.value_or(1);
}

}  // namespace ondavel::connect
