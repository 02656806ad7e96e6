#include "connect/socks_server.hpp"

#include <array>
#include <span>
#include <string>

#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "connect/relay.hpp"
#include "connect/report.hpp"
#include "connect/tcp_forward.hpp"
#include "net/address.hpp"
#include "net/tcp_settings.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::connect {

namespace {

using tcp = asio::ip::tcp;
using socks::Reply;
using socks::Status;

// Enough for the longest greeting and request together; what follows them is the client's first data.
constexpr std::size_t kHandshakeBuffer = socks::kGreetingMax + socks::kRequestMax + 256;

struct Handshake {
  tcp::socket& client;
  std::string peer;
  std::array<std::uint8_t, kHandshakeBuffer> bytes{};
  std::size_t have = 0;
  std::size_t used = 0;  // by the greeting and the request, once both are in
};

// Reads what has arrived; false at the end of the stream, on an error or when the buffer is full.
asio::awaitable<bool> readMore(Handshake& h) {
  if (h.have == h.bytes.size()) co_return false;
  auto [ec, n] = co_await h.client.async_read_some(asio::buffer(h.bytes.data() + h.have, h.bytes.size() - h.have),
                                                   runtime::AsTuple);
  h.have += n;
  co_return !ec;
}

template <std::size_t N>
asio::awaitable<void> answer(tcp::socket& client, std::array<std::uint8_t, N> bytes) {
  co_await asio::async_write(client, asio::buffer(bytes), runtime::AsTuple);
}

// One line per refusal, even when the client's host name holds line breaks or other control bytes.
void refuse(const Handshake& h, std::string_view why) {
  std::string line = "SOCKS client " + h.peer + ": " + std::string(why);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  Complain(line);
}

Reply replyFor(const runtime::Error& error) {
  if (error.code == asio::error::connection_refused) return Reply::ConnectionRefused;
  return Reply::HostUnreachable;
}

// The greeting and the request, within the handshake limit. The request when it is one to carry out.
asio::awaitable<std::optional<socks::Request>> handshake(Handshake& h, const SocksContext& context) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Deadline deadline(ex, kSocksHandshakeLimit, [&h] {
    asio::error_code ignored;
    h.client.close(ignored);
  });
  // Nothing is held for a client that has not spoken yet beyond this frame and its timer.
  co_await h.client.async_wait(tcp::socket::wait_read, runtime::AsTuple);

  socks::Greeting greeting;
  for (;;) {
    greeting = socks::ParseGreeting(std::span(h.bytes.data(), h.have));
    if (greeting.status != Status::Incomplete) break;
    if (!co_await readMore(h)) {
      // A client that said nothing made no request: no line (browsers open spare connections).
      if (h.have == 0) co_return std::nullopt;
      if (deadline.Expired()) {
        refuse(h, "no greeting within " + std::to_string(kSocksHandshakeLimit.count()) + " s");
      } else {
        co_await answer(h.client, socks::MethodAnswer(false));
        refuse(h, "greeting cut short");
      }
      co_return std::nullopt;
    }
  }
  co_await answer(h.client, socks::MethodAnswer(greeting.status == Status::Complete));
  if (greeting.status == Status::Invalid) {
    refuse(h, greeting.why);
    co_return std::nullopt;
  }

  const std::size_t at = greeting.size;
  socks::Request request;
  for (;;) {
    request = socks::ParseRequest(std::span(h.bytes.data() + at, h.have - at));
    if (request.status != Status::Incomplete) break;
    if (!co_await readMore(h)) {
      if (deadline.Expired()) {
        refuse(h, "no request within " + std::to_string(kSocksHandshakeLimit.count()) + " s");
      } else {
        co_await answer(h.client, socks::EncodeReply(Reply::GeneralFailure));
        refuse(h, h.have > at ? "request cut short" : "no request");
      }
      co_return std::nullopt;
    }
  }
  if (request.status == Status::Invalid) {
    co_await answer(h.client, socks::EncodeReply(request.failure));
    refuse(h, request.why);
    co_return std::nullopt;
  }
  const std::string destination = net::JoinHostPort(request.host, std::to_string(request.port));
  if (!context.guest.Contains(request.host) || request.port == 0) {
    co_await answer(h.client, socks::EncodeReply(Reply::NotAllowed));
    refuse(h, destination + " is not the guest: refused");
    co_return std::nullopt;
  }
  h.used = at + request.size;
  co_return request;
}

asio::awaitable<void> serveClient(tcp::socket client, std::shared_ptr<const SocksContext> context) {
  asio::error_code ec;
  const auto peer = client.remote_endpoint(ec);
  Handshake h{client, ec ? std::string("?") : net::EndpointText(peer)};
  auto request = co_await handshake(h, *context);
  if (!request) co_return;

  net::ApplyTcpSettings(client);
  auto remote = co_await DialGuest(context->service, request->port);
  if (!remote) {
    co_await answer(client, socks::EncodeReply(replyFor(remote.error())));
    refuse(h, net::JoinHostPort(request->host, std::to_string(request->port)) + ": " + remote.error().text);
    co_return;
  }
  // The service does not acknowledge the header: success here means only that it took the connection.
  co_await answer(client, socks::EncodeReply(Reply::Succeeded));
  if (h.have > h.used) {  // the client did not wait for the reply
    auto [wec, n] = co_await asio::async_write(*remote, asio::buffer(h.bytes.data() + h.used, h.have - h.used),
                                               runtime::AsTuple);
    if (wec) co_return;
  }
  co_await RelayConnections(client, *remote);
}

}  // namespace

asio::awaitable<int> ServeSocks(tcp::acceptor acceptor, std::shared_ptr<const SocksContext> context) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto client = co_await AcceptNext(acceptor);
    tasks::StartTask(ex, serveClient(std::move(client), context), "socks client", tasks::TaskOwner::Client(ComplainOfTask));
  }
}

}  // namespace ondavel::connect
