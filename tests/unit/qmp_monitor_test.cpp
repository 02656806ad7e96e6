// The QMP monitor connection against a scripted in-test monitor.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/async_run.hpp"
#include "support/fake_monitor.hpp"
#include "support/log_capture.hpp"
#include "qemu/qmp.hpp"
#include "qemu/qmp_parse.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using qemu::SocketQmp;

// The silent cases wait this long in full, as nothing else ends them, so it sets how long they run
// as well as how slow the scripted monitor may be in healthy ones.
constexpr std::chrono::milliseconds kShortTimeout = 400ms;
constexpr std::chrono::milliseconds kLongLineTimeout = 60s;
const std::string kRule = "tcp::80-20.20.20.21:80";

// A JSON response line of exactly `size` bytes, without its line end.
std::string ReturnLineOfSize(std::size_t size) {
  // The wrapping takes 14 bytes, 12 for the head and 2 for the tail, so the text is `size` - 14
  // letters: 72001 gives 71987. A `size` below 14 would wrap round, as the subtraction is
  // unsigned.
  const std::string head = R"({"return": ")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// One client and one scripted monitor per test. An empty MaybeError means success, which is why
// the tests write ASSERT_FALSE(Connect()). A command needs a successful Connect() first, and
// Disconnect() ends the session so that the same client can connect again.
class QmpTest : public ::testing::Test {
 protected:
  runtime::MaybeError Connect() { return Await(io, qmp->Connect()); }
  runtime::MaybeError Disconnect() { return Await(io, qmp->Disconnect()); }
  runtime::Result<std::string> Execute(std::string command, std::vector<std::string> args = {}) {
    return Await(io, qmp->Execute(std::move(command), std::move(args)));
  }

  // A full healthy session after whatever went before: proves the lock is free and nothing stale remains.
  void ExpectHealthySession() {
    // Every script a test may have changed is put back first, the raw handler included, or the
    // earlier misbehaviour would carry over into this session.
    monitor.SetGreeting(FakeMonitor::Greeting() + "\r\n");
    monitor.SetCapabilitiesReply("{\"return\": {}}\r\n");
    monitor.SetRawHandler({});
    monitor.SetHandler([](const std::string&) { return FakeMonitor::Ok("7.2.22\r\n"); });
    ASSERT_FALSE(Connect());
    auto out = Execute("info", {"version"});
    ASSERT_TRUE(out) << out.error().text;
    // The line end inside the returned text is part of the result and must not be trimmed.
    EXPECT_EQ(*out, "7.2.22\r\n");
    EXPECT_FALSE(Disconnect());
  }

  asio::io_context io;
  LogCapture logs;
  FakeMonitor monitor;
  // Declared after `io`, so it is destroyed before the context whose executor it was given. The
  // result is dereferenced unchecked; QmpConstruction covers this network and address as an
  // accepted pair.
  std::unique_ptr<SocketQmp> qmp = *qemu::NewSocketQmp(io.get_executor(), "tcp", protocol::MonitorAddress(), kShortTimeout);
};

// No scripted monitor is started here, so the accepted cases also expect construction to succeed
// without one. Network names are matched by case: "tcp" passes and "TCP" does not.
TEST(QmpConstruction, ChecksNetworkAndAddress) {
  asio::io_context io;
  const std::string monitor = protocol::MonitorAddress();
  struct Case {
    std::string network, address, error;  // empty error: accepted
  } cases[] = {
      {"", monitor, "network or address cannot be empty"},
      {"tcp", "", "network or address cannot be empty"},
      {"sctp", monitor, "network must be tcp|udp|unix"},
      {"TCP", monitor, "network must be tcp|udp|unix"},
      {"tcp", monitor, ""},
      {"udp", monitor, ""},
      {"unix", "/run/qmp.sock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto made = qemu::NewSocketQmp(io.get_executor(), c.network, c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value());
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text, c.error);
    }
  }
}

TEST_F(QmpTest, SendsExactRequestsAndReturnsWhatTheMonitorPrinted) {
  // Echoing the command line makes each result show how the command and its arguments were joined:
  // "hostfwd_add" with "n0" and a rule becomes one line with single spaces between them.
  monitor.SetHandler([](const std::string& line) { return FakeMonitor::Ok("ran " + line); });
  ASSERT_FALSE(Connect());
  auto rule = Execute("hostfwd_add", {kRule});
  auto alone = Execute("info usernet");
  auto several = Execute("hostfwd_add", {"n0", "udp::53-20.20.20.21:53"});
  ASSERT_FALSE(Disconnect());

  ASSERT_TRUE(rule && alone && several);
  EXPECT_EQ(*rule, "ran hostfwd_add " + kRule);
  EXPECT_EQ(*alone, "ran info usernet");
  EXPECT_EQ(*several, "ran hostfwd_add n0 udp::53-20.20.20.21:53");
  // Compact, keys in order, no line feed after a command.
  EXPECT_EQ(monitor.Received(),
            "{\"execute\":\"qmp_capabilities\"}\n"
            "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"hostfwd_add " + kRule + "\"}}"
            "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"info usernet\"}}"
            "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"hostfwd_add n0 udp::53-20.20.20.21:53\"}}");

  auto start = logs.WaitForMessage("Start connecting to qemu qmp");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->module, "qemu-monitor");
  EXPECT_EQ(start->fields.dump(), R"({"network":"tcp","address":")" + protocol::MonitorAddress() + R"("})");
  auto executed = logs.WaitForMessage("hmp over qmp executed");
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->level, "DEBUG");
  // All three commands succeed, yet the response expected is the first one's, so this relies on
  // the capture returning the earliest match.
  EXPECT_EQ(executed->Field("resp"), "ran hostfwd_add " + kRule);
}

TEST_F(QmpTest, RequestThatCannotBeEncodedIsNotSent) {
  ASSERT_FALSE(Connect());
  // The byte 0xff occurs nowhere in valid UTF-8, so this argument has no form as a JSON string.
  // The colon after it also ends the hex escape in the literal.
  auto out = Execute("hostfwd_add", {"tcp::80-\xff:80"});
  ASSERT_FALSE(Disconnect());
  ASSERT_FALSE(out);
  EXPECT_TRUE(logs.WaitForMessage("failed to marshal hmp execute request"));
  // Checked before the healthy session, which sends a handshake and a command of its own.
  EXPECT_EQ(monitor.Received(), "{\"execute\":\"qmp_capabilities\"}\n");
  ExpectHealthySession();
}

struct ConnectCase {
  std::string name;
  std::function<void(FakeMonitor&)> misbehave;
  std::string error;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }


class QmpConnectFailure : public QmpTest, public ::testing::WithParamInterface<ConnectCase> {};

// There is no Disconnect() after the failed Connect(): the client must clean up by itself, so that
// the next Connect() on the same object works. Two connections in all, the failed one and the
// healthy one, also show that a failure is not retried.
TEST_P(QmpConnectFailure, FailsAndLeavesTheLockFree) {
  GetParam().misbehave(monitor);
  auto err = Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, GetParam().error);
  ExpectHealthySession();
  EXPECT_EQ(monitor.Connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, QmpConnectFailure,
    ::testing::Values(
        ConnectCase{"GreetingNotJson", [](FakeMonitor& m) { m.SetGreeting("Welcome to the monitor\r\n"); },
                    "the qmp greeting is not a JSON object: Welcome to the monitor"},
        ConnectCase{"CapabilitiesRefused",
                    [](FakeMonitor& m) {
                      // Only the "desc" member is expected as the error's text; the class is left
                      // out.
                      m.SetCapabilitiesReply(
                          R"({"error": {"class": "CommandNotFound", "desc": "Capabilities negotiation is already complete, command ignored"}})"
                          "\r\n");
                    },
                    "Capabilities negotiation is already complete, command ignored"},
        ConnectCase{"SilentGreeting", [](FakeMonitor& m) { m.SetGreeting(""); },
                    "timed out waiting for the qmp greeting"},
        ConnectCase{"SilentCapabilities", [](FakeMonitor& m) { m.SetCapabilitiesReply(""); },
                    "timed out waiting for the qmp_capabilities reply"}),
    [](const auto& info) { return info.param.name; });

struct ReplyCase {
  std::string name;
  FakeMonitor::Reply reply;
  std::string result;    // the text returned, when `error` is empty
  std::string error;
  // Not implied by `error`: a "return" that is no string gives the caller an error but is not
  // logged under this message.
  bool runFailure;       // logged as "failed to run qmp command"
  // Lines of megabytes take seconds to pass under the sanitizers; the short timeout is for silence.
  std::chrono::milliseconds timeout = kShortTimeout;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }


class QmpReply : public QmpTest, public ::testing::WithParamInterface<ReplyCase> {
 protected:
  // The base fixture has already built a client with the short timeout; this replaces it.
  // GetParam() may be used here because GoogleTest sets the parameter before it constructs the
  // fixture.
  QmpReply() { qmp = *qemu::NewSocketQmp(io.get_executor(), "tcp", protocol::MonitorAddress(), GetParam().timeout); }
};

TEST_P(QmpReply, IsReadLineByLine) {
  const ReplyCase& c = GetParam();
  monitor.SetRawHandler([&](const std::string&) { return c.reply; });
  ASSERT_FALSE(Connect());
  auto out = Execute("hostfwd_add", {kRule});
  // Must succeed after failed replies too, even when the monitor has hung up in the middle of a
  // line.
  EXPECT_FALSE(Disconnect());

  if (c.error.empty()) {
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, c.result);
  } else {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, c.error);
  }
  // A message that must appear gets up to 5s. Proving its absence costs the whole wait, so those
  // cases allow only 100ms.
  auto failure = logs.WaitForMessage("failed to run qmp command", c.runFailure ? 5s : 100ms);
  EXPECT_EQ(failure.has_value(), c.runFailure);
  if (failure) {
    EXPECT_EQ(failure->Field("error"), c.error);
  }
  ExpectHealthySession();
}

using qemu::kMaxLineBytes;
const std::string kTooLong = "qmp line longer than " + std::to_string(kMaxLineBytes) + " bytes";

// An event has neither "return" nor "error", so the client has to read past it to reach the
// response.
const std::string kEvent =
    R"({"timestamp": {"seconds": 1797306599, "microseconds": 417908}, "event": "NIC_RX_FILTER_CHANGED", "data": {"path": "/machine/peripheral-anon/device[0]/virtio-backend"}})";

// The limit counts the line end. A body of kMaxLineBytes - 1 plus a line feed is exactly
// kMaxLineBytes and fits; one more byte, in the body or as a carriage return, makes it too long.
// The 14 taken off the expected texts is the JSON wrapping added by ReturnLineOfSize. In
// HangUpMidResponse, the `true` in the reply makes the monitor close after the partial line, so
// the error is the ended connection and not a timeout.
INSTANTIATE_TEST_SUITE_P(
    Responses, QmpReply,
    ::testing::Values(
        ReplyCase{"EventBeforeResponse", {kEvent + "\r\n" + R"({"return": "done\r\n"})" + "\r\n"}, "done\r\n", "", false},
        ReplyCase{"NonJsonLinesSkipped", {"not json\r\n\r\n{\"return\": \"x\"}\r\n"}, "x", "", false},
        ReplyCase{"LineFeedOnly", {"{\"return\": \"lf\"}\n"}, "lf", "", false},
        // A usernet table of a busy QEMU (about 80 bytes a socket) is one line well over 64 KiB.
        ReplyCase{"UsernetTableOfThousandsOfSockets", {ReturnLineOfSize(900 * 80 + 1) + "\r\n"},
                  std::string(900 * 80 + 1 - 14, 'a'), "", false},
        ReplyCase{"LongestLineThatFits", {ReturnLineOfSize(kMaxLineBytes - 1) + "\n"},
                  std::string(kMaxLineBytes - 1 - 14, 'a'), "", false, kLongLineTimeout},
        ReplyCase{"LineTooLong", {ReturnLineOfSize(kMaxLineBytes) + "\n"}, "", kTooLong, true, kLongLineTimeout},
        ReplyCase{"LineTooLongWithCR", {ReturnLineOfSize(kMaxLineBytes - 1) + "\r\n"}, "", kTooLong, true,
                  kLongLineTimeout},
        ReplyCase{"ErrorDesc",
                  {R"({"error": {"class": "GenericError", "desc": "Parameter 'command-line' is missing"}})" "\r\n"},
                  "", "Parameter 'command-line' is missing", true},
        ReplyCase{"HangUpMidResponse", {"{\"return\": \"hal", true}, "", "qmp connection has ended", true},
        ReplyCase{"Silence", {""}, "", "timed out waiting for the response to hostfwd_add " + kRule, true},
        ReplyCase{"ReturnNotText", {"{\"return\": {}}\r\n"}, "", "qmp response member \"return\" is not a string", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ondavel::testing
