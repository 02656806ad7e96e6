#include "metrics/responder.hpp"

#include <list>
#include <string_view>

#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "log/logger.hpp"
#include "net/address.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "runtime/live_task.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::metrics {

namespace {

using asio::ip::tcp;

// A scrape whose request is not yet in, as the accept loop may close it to make room.
struct Idle {
  tcp::socket* conn;
  bool* listed;
};

struct Shared {
  tcp::acceptor listener;
  std::function<std::string()> body;
  ResponderLimits limits;
  std::size_t serving = 0;
  log::Logger& logger;
  // Oldest first: at the bound the oldest makes room, so idle connections cannot keep a real
  // scraper out.
  std::list<Idle> idle = {};
};

// Listed in `idle` until its request is in, it ends, or it is closed to make room.
class IdleEntry {
 public:
  IdleEntry(Shared& s, tcp::socket& conn) : s_(s), at_(s.idle.insert(s.idle.end(), Idle{&conn, &listed_})) {}
  IdleEntry(const IdleEntry&) = delete;
  IdleEntry& operator=(const IdleEntry&) = delete;
  ~IdleEntry() { Done(); }
  void Done() {
    if (listed_) s_.idle.erase(at_);
    listed_ = false;
  }

 private:
  Shared& s_;
  std::list<Idle>::iterator at_;
  bool listed_ = true;
};

// Closes the scrape that has waited longest for its request; false when every one is being answered.
bool closeOldestIdle(Shared& s) {
  if (s.idle.empty()) return false;
  Idle oldest = s.idle.front();
  s.idle.pop_front();
  *oldest.listed = false;
  asio::error_code ignored;
  oldest.conn->close(ignored);
  return true;
}

std::string response(std::string_view status, std::string_view type, const std::string& body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer to a whole request head.
std::string answer(std::string_view head, Shared& s) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (!line.starts_with("GET ")) return response("405 Method Not Allowed", "text/plain", "only GET\n");
  std::string_view target = line.substr(4, line.find(' ', 4) - 4);
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return response("404 Not Found", "text/plain", "see /metrics\n");
  return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", s.body());
}

// Reads the request head, answers and closes; the deadline closes a scraper that takes too long.
asio::awaitable<void> serveOne(std::shared_ptr<Shared> s, tcp::socket conn) {
  runtime::LiveTask task("metrics scrape");
  runtime::Deadline deadline(conn.get_executor(), s->limits.time, [&conn] {
    asio::error_code ignored;
    conn.close(ignored);
  });
  IdleEntry idle(*s, conn);
  std::string head;
  char buf[1024];
  for (;;) {
    task.Waiting("request");
    auto [err, n] = co_await conn.async_read_some(asio::buffer(buf), runtime::AsTuple);
    if (err) co_return;
    head.append(buf, n);
    if (head.find("\r\n\r\n") != std::string::npos) break;
    if (head.size() > s->limits.requestBytes) {
      const std::string tooLarge = response("431 Request Header Fields Too Large", "text/plain", "too large\n");
      co_await asio::async_write(conn, asio::buffer(tooLarge), runtime::AsTuple);
      co_return;
    }
  }
  idle.Done();  // a whole request is in: answered, never closed to make room
  const std::string out = answer(head, *s);
  task.Waiting("answer");
  co_await asio::async_write(conn, asio::buffer(out), runtime::AsTuple);
  asio::error_code ignored;
  conn.shutdown(tcp::socket::shutdown_send, ignored);
}

// Counted in by the accept loop, before the next accept: out here, whichever way the scrape ends.
asio::awaitable<void> serveCounted(std::shared_ptr<Shared> s, tcp::socket conn) {
  co_await serveOne(s, std::move(conn));
  --s->serving;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Shared> s) {
  runtime::LiveTask task("metrics accept loop");
  auto ex = s->listener.get_executor();
  asio::steady_timer pause(ex);
  for (;;) {
    task.Waiting("accepting");
    auto [err, conn] = co_await s->listener.async_accept(runtime::AsTuple);
    if (err) {
      if (!s->listener.is_open()) co_return;
      s->logger.Error("metrics accept failed", {log::Err(runtime::ErrorFrom(err))});
      // Out of descriptors, most likely: accepting again at once would spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(runtime::AsTuple);
      continue;
    }
    // Its count goes when the closed one's task ends, an instant later.
    if (s->serving >= s->limits.connections && !closeOldestIdle(*s)) continue;  // closed as `conn` goes
    ++s->serving;
    tasks::StartTask(ex, serveCounted(s, std::move(conn)), "metrics scrape", tasks::TaskOwner::Client(s->logger));
  }
}

}  // namespace

runtime::MaybeError ServeMetrics(asio::any_io_executor ex, const tcp::endpoint& addr,
                                 std::function<std::string()> body, ResponderLimits limits) {
  log::Logger& logger = log::GetLogger("metrics");
  tcp::acceptor listener(ex);
  asio::error_code err;
  listener.open(addr.protocol(), err);
  if (!err) listener.set_option(tcp::acceptor::reuse_address(true), err);
  if (!err && addr.address().is_v6()) listener.set_option(asio::ip::v6_only(true), err);
  if (!err) listener.bind(addr, err);
  if (!err) listener.listen(16, err);
  if (err) return runtime::ErrorFrom(err);
  logger.Info("serving metrics", {log::String("addr", net::EndpointText(addr))});
  auto shared = std::make_shared<Shared>(Shared{std::move(listener), std::move(body), limits, 0, logger});
  tasks::StartTask(ex, acceptLoop(std::move(shared)), "metrics accept loop", tasks::TaskOwner::Service(logger));
  return std::nullopt;
}

}  // namespace ondavel::metrics
