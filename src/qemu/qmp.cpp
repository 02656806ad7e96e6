/*
 * Carries human-monitor commands to QEMU as JSON lines over a TCP or Unix stream. Connect takes
 * the session lock, dials, goes through the greeting and capabilities handshake, and then starts a
 * reader task that owns all further reading. Execute writes a request and takes the next response
 * from a channel the reader fills. Disconnect closes the socket, waits for the reader to end and
 * lets the next session in. Timeouts work by closing the socket, which makes the pending operation
 * fail.
 */
#include "qemu/qmp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <asio/experimental/channel.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "log/logger.hpp"
#include "net/resolve.hpp"
#include "net/tcp_settings.hpp"
#include "qemu/qmp_parse.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "runtime/live_task.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::qemu {

namespace {

using nlohmann::json;
using runtime::Error;
using Socket = asio::generic::stream_protocol::socket;

constexpr std::size_t kReadChunk = 16384;

log::Logger& logger = log::GetLogger("qemu-monitor", log::Level::Debug);

template <class S>
void closeQuietly(S& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

// Reads lines from the socket through a LineSplitter.
class LineReader {
 public:
  explicit LineReader(Socket& socket) : socket_(socket) {}

  // The next line; nullopt at the regular end of the stream. A line that does not fit in
  // kMaxLineBytes together with its LF is a failure.
  asio::awaitable<runtime::Result<std::optional<std::string>>> ReadLine() {
    // Lines already buffered are handed out before the socket is read again, since one read may
    // bring several.
    std::string line;
    for (;;) {
      switch (lines_.Next(line)) {
        case LineSplitter::Step::Line:
          co_return std::move(line);
        case LineSplitter::Step::End:
          co_return std::nullopt;
        case LineSplitter::Step::TooLong:
          co_return std::unexpected(LineSplitter::TooLongError());
        case LineSplitter::Step::NeedMore:
          break;
      }
      auto room = lines_.Reserve(kReadChunk);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), runtime::AsTuple);
      lines_.Commit(n);
      if (ec == asio::error::eof) {
        // Not returned at once: the loop asks the splitter again, which decides what the end of
        // the stream means for the bytes it still holds.
        lines_.End();
      } else if (ec) {
        co_return std::unexpected(runtime::ErrorFrom(ec));
      }
    }
  }

 private:
  Socket& socket_;
  LineSplitter lines_;
};

}  // namespace

// Held by shared_ptr because the session, the reader task and a running command each keep it alive
// on their own. It must stay where it was built, as the line reader refers to its socket.
struct QmpConnection {
  using Response = runtime::Result<json>;

  QmpConnection(asio::any_io_executor ex, Socket s, std::string addr)
      : socket(std::move(s)), lines(socket), responses(ex, 0), address(std::move(addr)),
        task("qmp connection", address) {}

  // The connection's only reader: hands every response, or its own failure, to the waiting command.
  static asio::awaitable<void> readResponses(std::shared_ptr<QmpConnection> c) {
    runtime::LiveTask task("qmp reader", c->address);
    for (;;) {
      task.Waiting("qmp line");
      auto line = co_await c->lines.ReadLine();
      // A regular end sends no item; the waiting command learns of it from the closed channel.
      if (line && !*line) break;
      Response item;
      if (!line) {
        item = std::unexpected(line.error());
      } else {
        auto response = ResponseOf(**line);
        // A line that is no response wakes nobody, so it cannot be taken for a command's answer.
        if (!response) continue;
        item = std::move(*response);
      }
      task.Waiting("command to take the response");
      const asio::error_code delivered;
      // The channel has no buffer, so this waits until a command, or the drain in Disconnect,
      // takes the item; nothing more is read meanwhile.
      auto [ec] = co_await c->responses.async_send(delivered, std::move(item), runtime::AsTuple);
      if (ec || !line) break;
    }
    // Receives fail from here on, which is how exchange notices the end and how the loop in
    // Disconnect stops.
    c->responses.close();
  }

  // Declared before the line reader, which is constructed with a reference to it.
  Socket socket;
  LineReader lines;
  asio::experimental::channel<void(asio::error_code, Response)> responses;
  // Requests and responses are matched by order alone, so a second command may not write before
  // the first has its answer.
  runtime::AsyncMutex commandLock;
  std::string address;
  runtime::LiveTask task;
};

namespace {

// Reads one handshake value (greeting or capabilities reply), bounded by `limit`.
asio::awaitable<runtime::Result<json>> readHandshakeValue(QmpConnection& c, std::chrono::milliseconds limit,
                                                          const std::string& what) {
  // Reads the socket directly, which is allowed only because the reader task starts after the
  // handshake.
  runtime::Deadline deadline(c.socket.get_executor(), limit, [&c] { closeQuietly(c.socket); });
  auto line = co_await c.lines.ReadLine();
  // Asked before the line's own error: an expired deadline closes the socket, and the read error
  // that follows would hide the real cause.
  if (deadline.Expired()) co_return std::unexpected(Error{"timed out waiting for the " + what});
  if (!line) co_return std::unexpected(line.error());
  if (!*line) co_return std::unexpected(Error{"qmp connection closed before the " + what});
  co_return HandshakeValueOf(**line, what);
}

// Writes one request and takes the next response, bounded by `limit`.
asio::awaitable<runtime::Result<json>> exchange(QmpConnection& c, std::chrono::milliseconds limit,
                                                const std::string& request, const std::string& cmdLine) {
  // One limit covers the write and the wait together. On expiry the closed socket makes the reader
  // fail, and its failure wakes the receive below. The connection is spent after that: later
  // commands fail until a new session is opened.
  runtime::Deadline deadline(c.socket.get_executor(), limit, [&c] { closeQuietly(c.socket); });
  const Error timedOut{"timed out waiting for the response to " + cmdLine};
  auto [wec, written] = co_await asio::async_write(c.socket, asio::buffer(request), runtime::AsTuple);
  if (wec) co_return std::unexpected(deadline.Expired() ? timedOut : runtime::ErrorFrom(wec));
  auto [ec, response] = co_await c.responses.async_receive(runtime::AsTuple);
  // A response that did arrive counts even if the deadline has passed meanwhile. An error reply
  // from QEMU becomes this command's failure and leaves the connection usable.
  if (!ec && response) {
    if (std::string desc = ErrorDesc(*response); !desc.empty()) co_return std::unexpected(Error{desc});
    co_return std::move(*response);
  }
  if (deadline.Expired()) co_return std::unexpected(timedOut);
  if (ec) co_return std::unexpected(Error{"qmp connection has ended"});
  co_return std::unexpected(response.error());
}

// Unlocks on every way out of the scope, also when a suspended coroutine's frame is destroyed.
struct Unlocker {
  runtime::AsyncMutex& mu;
  ~Unlocker() { mu.Unlock(); }
};

asio::awaitable<runtime::Result<Socket>> dialTcp(asio::any_io_executor ex, const std::string& address) {
  auto target = co_await net::ResolveAddr(ex, "tcp", address);
  if (!target) co_return std::unexpected(target.error());
  asio::ip::tcp::socket s(ex);
  {
    // The inner scope ends the deadline before the socket gives up its descriptor further down.
    runtime::Deadline deadline(ex, kConnectTimeout, [&s] { closeQuietly(s); });
    const asio::ip::tcp::endpoint endpoint(target->address, target->port);
    auto [ec] = co_await s.async_connect(endpoint, runtime::AsTuple);
    if (deadline.Expired()) co_return std::unexpected(Error{"timed out connecting to " + address});
    if (ec) co_return std::unexpected(runtime::ErrorFrom(ec));
  }
  if (auto err = net::ApplyTcpSettings(s)) co_return std::unexpected(*err);
  // The generic socket must be told the family the descriptor was opened with, so it follows the
  // resolved address.
  asio::generic::stream_protocol protocol(target->address.is_v4() ? AF_INET : AF_INET6, IPPROTO_TCP);
  asio::error_code ec;
  // From here until assign succeeds no socket object owns the descriptor, so the failure path
  // below closes it by hand.
  auto fd = s.release(ec);
  if (ec) co_return std::unexpected(runtime::ErrorFrom(ec));
  Socket stream(ex);
  stream.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(runtime::ErrorFrom(ec));
  }
  co_return stream;
}

asio::awaitable<runtime::Result<Socket>> dialUnix(asio::any_io_executor ex, const std::string& path) {
  Socket s(ex);
  runtime::Deadline deadline(ex, kConnectTimeout, [&s] { closeQuietly(s); });
  // A Unix endpoint converts to the generic type, so this socket connects as it is, without the
  // descriptor hand-over TCP needs.
  asio::generic::stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(path)};
  auto [ec] = co_await s.async_connect(ep, runtime::AsTuple);
  if (deadline.Expired()) co_return std::unexpected(Error{"timed out connecting to " + path});
  if (ec) co_return std::unexpected(runtime::ErrorFrom(ec));
  co_return s;
}

}  // namespace

runtime::Result<std::string> HMPExecuteRequest::Marshal() const {
  // The ordered type keeps insertion order, so "execute" is written before "arguments".
  nlohmann::ordered_json j;
  j["execute"] = Execute;
  j["arguments"]["command-line"] = Argument.CmdLine;
  try {
    return j.dump();
  } catch (const nlohmann::ordered_json::exception& e) {  // text that is not UTF-8
    return std::unexpected(Error{e.what()});
  }
}

runtime::Result<HMPExecuteResult> HMPExecuteResult::Unmarshal(const json& response) {
  if (!response.is_object()) return std::unexpected(Error{"qmp response is not a JSON object"});
  HMPExecuteResult result;
  for (auto [key, field] : {std::pair{"id", &result.ID}, std::pair{"return", &result.Return}}) {
    auto it = response.find(key);
    // An absent or null member leaves its field empty and is no failure; {"return":""} passes,
    // while {"return":{}} is refused below.
    if (it == response.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(Error{std::string("qmp response member \"") + key + "\" is not a string"});
    *field = it->get<std::string>();
  }
  return result;
}

std::string_view Name(QmpNetwork network) {
  switch (network) {
    case QmpNetwork::Tcp:
      return "tcp";
    case QmpNetwork::Udp:
      return "udp";
    // Leaves the switch for the shared return at the end, so every path yields a name.
    case QmpNetwork::Unix:
      break;
  }
  return "unix";
}

SocketQmp::SocketQmp(asio::any_io_executor ex, QmpNetwork network, std::string address,
                     std::chrono::milliseconds responseTimeout)
    : ex(ex), network(network), address(std::move(address)), responseTimeout(responseTimeout) {}

// The reader task holds its own reference, so the connection may outlive this object. With socket
// and channel closed, its read and its send both fail and it ends by itself.
SocketQmp::~SocketQmp() {
  if (connection) {
    closeQuietly(connection->socket);
    connection->responses.close();
  }
}

asio::awaitable<runtime::Result<std::shared_ptr<QmpConnection>>> SocketQmp::open() {
  // This starting value is the answer for Udp, which neither branch below replaces.
  runtime::Result<Socket> socket = std::unexpected(Error{"qmp needs a stream connection; udp cannot carry it"});
  if (network == QmpNetwork::Tcp) socket = co_await dialTcp(ex, address);
  if (network == QmpNetwork::Unix) socket = co_await dialUnix(ex, address);
  if (!socket) co_return std::unexpected(socket.error());

  auto c = std::make_shared<QmpConnection>(ex, std::move(*socket), address);
  c->task.Waiting("qmp greeting");
  // QEMU's version and capabilities: nothing here needs them, but the greeting must be well formed.
  auto greeting = co_await readHandshakeValue(*c, responseTimeout, "qmp greeting");
  if (!greeting) co_return std::unexpected(greeting.error());

  c->task.Waiting("qmp_capabilities reply");
  static const std::string capabilities = "{\"execute\":\"qmp_capabilities\"}\n";
  // QMP accepts no other command until capabilities have been negotiated, so this comes before any
  // Execute.
  auto [ec, written] = co_await asio::async_write(c->socket, asio::buffer(capabilities), runtime::AsTuple);
  if (ec) co_return std::unexpected(runtime::ErrorFrom(ec));
  auto reply = co_await readHandshakeValue(*c, responseTimeout, "qmp_capabilities reply");
  if (!reply) co_return std::unexpected(reply.error());
  if (std::string desc = ErrorDesc(*reply); !desc.empty()) co_return std::unexpected(Error{desc});
  co_return c;
}

asio::awaitable<runtime::MaybeError> SocketQmp::Connect() {
  // Kept on success until Disconnect, so other tasks' sessions wait here; a failed Connect
  // releases it itself and needs no Disconnect.
  co_await mu.Lock();
  logger.Info("Start connecting to qemu qmp", {log::String("network", std::string(Name(network))), log::String("address", address)});
  auto opened = co_await open();
  if (!opened) {
    mu.Unlock();
    co_return opened.error();
  }
  connection = std::move(*opened);
  connection->task.Waiting("next command");
  // Started only after the handshake, so two reads never run on the socket at once.
  tasks::StartTask(ex, QmpConnection::readResponses(connection), "qmp reader", tasks::TaskOwner::Service(logger));
  co_return std::nullopt;
}

asio::awaitable<runtime::Result<std::string>> SocketQmp::Execute(std::string command, std::vector<std::string> args) {
  std::string cmdLine = std::move(command);
  // Arguments are joined by single spaces without quoting: "hostfwd_add" with "tcp::2222-:22"
  // gives "hostfwd_add tcp::2222-:22".
  for (const auto& a : args) cmdLine.append(" ").append(a);

  auto request = HMPExecuteRequest{"human-monitor-command", {cmdLine}}.Marshal();
  if (!request) {
    logger.Error("failed to marshal hmp execute request", {log::Err(request.error())});
    co_return std::unexpected(request.error());
  }

  runtime::Result<json> response = std::unexpected(Error{"qmp is not connected"});
  // The copy keeps the connection, and the lock inside it, alive while this command waits, even if
  // the session is closed meanwhile.
  if (auto c = connection) {
    co_await c->commandLock.Lock();
    Unlocker unlock{c->commandLock};
    c->task.Waiting("qmp command response");
    response = co_await exchange(*c, responseTimeout, *request, cmdLine);
    c->task.Waiting("next command");
  }
  if (!response) {
    logger.Error("failed to run qmp command", {log::Err(response.error())});
    co_return std::unexpected(response.error());
  }

  auto result = HMPExecuteResult::Unmarshal(*response);
  if (!result) co_return std::unexpected(result.error());
  logger.Debug("hmp over qmp executed", {log::String("resp", result->Return)});
  co_return std::move(result->Return);
}

asio::awaitable<runtime::MaybeError> SocketQmp::Disconnect() {
  // Moved out first, so an Execute that starts during the waits below finds no connection.
  auto c = std::move(connection);
  // No session was open to end, so the lock is left alone; it may belong to a Connect still under
  // way.
  if (!c) co_return Error{"qmp is not connected"};
  asio::error_code closeError;
  c->socket.close(closeError);
  // The reader ends once its read fails on the closed socket; the next Connect must not meet it.
  c->task.Waiting("qmp reader to end");
  for (;;) {
    // Also frees a reader stuck offering a response nobody took. Typically the first receive gets
    // the reader's read failure and the second fails on the closed channel.
    auto [ec, ignored] = co_await c->responses.async_receive(runtime::AsTuple);
    if (ec) break;
  }
  mu.Unlock();
  // Reported only after the unlock: a failed close still ends the session.
  if (closeError) co_return runtime::ErrorFrom(closeError);
  co_return std::nullopt;
}

runtime::Result<std::unique_ptr<SocketQmp>> NewSocketQmp(asio::any_io_executor ex, std::string network,
                                                         std::string address,
                                                         std::chrono::milliseconds responseTimeout) {
  static constexpr std::array kNetworks{QmpNetwork::Tcp, QmpNetwork::Udp, QmpNetwork::Unix};
  if (network.empty() || address.empty()) return std::unexpected(Error{"network or address cannot be empty"});
  // The match is exact, so "TCP" is refused. "udp" passes here and fails at Connect, as nothing is
  // dialled yet.
  auto named = std::ranges::find_if(kNetworks, [&](QmpNetwork n) { return Name(n) == network; });
  if (named == kNetworks.end()) return std::unexpected(Error{"network must be tcp|udp|unix"});
  return std::make_unique<SocketQmp>(std::move(ex), *named, std::move(address), responseTimeout);
}

}  // namespace ondavel::qemu
