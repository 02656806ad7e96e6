// The metrics responder's bounds: each one closes a misbehaving scraper long before the others would.
#include <sys/socket.h>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "metrics/responder.hpp"
#include "support/loopback_peers.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 9150;

// The responder on a loop of its own thread, answering "up 1".
class Responder {
 public:
  explicit Responder(metrics::ResponderLimits limits) {
    auto err = metrics::ServeMetrics(io_.get_executor(),
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort),
                                     [] { return std::string("up 1\n"); }, limits);
    if (err) throw std::runtime_error(err->text);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Responder() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

std::string Get(const std::string& request) {
  Fd fd = TcpConnect(kPort);
  if (!fd.valid() || !SendAll(fd.get(), request)) return "(no connection)";
  std::string all;
  for (std::string part; !(part = RecvExact(fd.get(), 4096, 5s)).empty();) all += part;
  return all;
}

TEST(MetricsResponder, AnswersMetricsAndNothingElse) {
  Responder r({});
  const std::string ok = Get("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nup 1\n")) << ok;
  EXPECT_TRUE(Get("GET /metrics?x=1 HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(Get("GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(Get("POST /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
}

// Each bound set small and the time long: the scraper is closed by that bound, not by the time.
TEST(MetricsResponder, RequestTooLongIsRefused) {
  Responder r({.connections = 4, .requestBytes = 64, .time = 60s});
  Fd fd = TcpConnect(kPort);
  ASSERT_TRUE(SendAll(fd.get(), "GET /metrics HTTP/1.1\r\n" + std::string(200, 'x')));
  EXPECT_TRUE(RecvExact(fd.get(), 12, 10s).starts_with("HTTP/1.1 431"));
  EXPECT_TRUE(WaitClosed(fd.get(), 10s));
}

// Connections that never send a request cannot keep a real scraper out: the one silent longest
// makes room, the others are still served when they speak.
TEST(MetricsResponder, AtTheBoundTheLongestSilentMakesRoom) {
  Responder r({.connections = 2, .requestBytes = 4096, .time = 60s});
  Fd silent1 = TcpConnect(kPort), silent2 = TcpConnect(kPort);
  ASSERT_TRUE(silent1.valid() && silent2.valid());
  // Half a request is not a request: still closable.
  ASSERT_TRUE(SendAll(silent1.get(), "GET /met"));
  EXPECT_TRUE(Get("GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200")) << "the scrape was kept out";
  EXPECT_TRUE(WaitClosed(silent1.get(), 10s));
  ASSERT_TRUE(SendAll(silent2.get(), "GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(RecvExact(silent2.get(), 15, 10s).starts_with("HTTP/1.1 200"));
}

TEST(MetricsResponder, SilentScraperIsClosedAfterItsTime) {
  Responder r({.connections = 4, .requestBytes = 4096, .time = 200ms});
  Fd silent = TcpConnect(kPort);
  ASSERT_TRUE(silent.valid());
  EXPECT_TRUE(WaitClosed(silent.get(), 10s));
  EXPECT_TRUE(Get("GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace ondavel::testing
