#include "connect/stdio_mode.hpp"

#include <unistd.h>

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "connect/dial.hpp"
#include "connect/relay.hpp"
#include "connect/report.hpp"
#include "connect/std_stream.hpp"
#include "runtime/as_tuple.hpp"

namespace ondavel::connect {

namespace {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Standard input to the service. At its end only the sending side is shut down and this waits
// (until cancelled) for the service to finish: it returns by itself only on a failure.
asio::awaitable<CopyEnd> upload(StdStream& in, tcp::socket& socket) {
  CopyEnd end = co_await CopyUntilEnd(in.Stream(), socket);
  if (end.Clean()) {
    if (std::error_code ec = in.Finish()) end = CopyEnd{CopyEnd::Side::Read, ec};
  }
  if (!end.Clean()) co_return end;
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(runtime::AsTuple);
  co_return CopyEnd{};
}

// The service to standard output, until the service closes; what arrived before a failure is kept.
asio::awaitable<CopyEnd> download(tcp::socket& socket, StdStream& out) {
  CopyEnd end = co_await CopyUntilEnd(socket, out.Stream());
  std::error_code ec = out.Finish();
  if (ec && end.side != CopyEnd::Side::Read) end = CopyEnd{CopyEnd::Side::Write, ec};
  co_return end;
}

}  // namespace

asio::awaitable<int> RunStdio(const Options& options) {
  auto ex = co_await asio::this_coro::executor;
  auto in = StdStream::Open(ex, STDIN_FILENO, StdStream::Direction::In);
  if (Failed(in)) co_return 1;
  auto out = StdStream::Open(ex, STDOUT_FILENO, StdStream::Direction::Out);
  if (Failed(out)) co_return 1;
  auto service = co_await ResolveService(options.host, options.servicePort);
  if (Failed(service)) co_return 1;
  auto socket = co_await DialGuest(*service, options.guestPort);
  if (Failed(socket)) co_return 1;
  asio::error_code ec;
  const std::string peer = service->Describe(socket->remote_endpoint(ec));

  // Whichever ends first decides: the service closing (download) or a failure on the way up.
  auto first = co_await (upload(**in, *socket) || download(*socket, **out));
  const bool fromService = first.index() == 1;
  const CopyEnd end = fromService ? std::get<1>(first) : std::get<0>(first);
  if (end.Clean()) co_return 0;
  const bool local = end.side == (fromService ? CopyEnd::Side::Write : CopyEnd::Side::Read);
  if (!local) {
    Complain("connection to " + peer + " failed: " + end.error.message());
  } else {
    Complain((fromService ? "standard output: " : "standard input: ") + end.error.message());
  }
  co_return 1;
}

}  // namespace ondavel::connect
