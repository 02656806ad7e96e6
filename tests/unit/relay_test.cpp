#include "relay/relay.hpp"
#include "relay/buffer_pool.hpp"
#include "relay/pipe_pool.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "net/tcp_settings.hpp"
#include "support/inprocess_tcp.hpp"
#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"

namespace ondavel {
namespace {

using namespace ondavel::testing;

std::string resetText() { return std::error_code(ECONNRESET, std::system_category()).message(); }
std::string abortedText() { return asio::error_code(asio::error::operation_aborted).message(); }

std::optional<std::string> text(const runtime::MaybeError& e) {
  if (!e) return std::nullopt;
  return e->text;
}

// Relay copies in the diagnostics, and how many of them wait for their source.
std::pair<int, int> liveCopies() {
  std::pair<int, int> n;
  for (const auto& t : runtime::SnapshotTasks()) {
    if (t.kind != "tcp relay copy") continue;
    ++n.first;
    n.second += t.waiting == "relaying: source empty";
  }
  return n;
}

// A client peer and a target peer, joined by ForwardConn on a loop of their own.
struct Relay {
  IoThread io;
  SocketPair client = MakeSocketPair(io.Context());
  SocketPair target = MakeSocketPair(io.Context());
  relay::Trace trace;  // read once `result` is ready
  std::future<runtime::MaybeError> result;

  // `before` runs before the relay starts, with its sockets already connected. Counted: the relay's
  // sockets have the service's settings, so its reads tell what is left behind them.
  explicit Relay(std::size_t bufSize, const std::function<void(Relay&)>& before = {}, bool counted = true) {
    if (counted) {
      EXPECT_FALSE(net::ApplyTcpSettings(client.relay));
      EXPECT_FALSE(net::ApplyTcpSettings(target.relay));
    }
    if (before) before(*this);
    result = io.Spawn(relay::ForwardConn(bufSize, client.relay, target.relay, &trace));
  }
  ~Relay() { io.Stop(); }
};

struct EndCase {
  const char* name;
  std::function<void(Relay&)> end;
  std::optional<std::string> clientGets;  // what the client peer reads before the stream ends; nullopt: not read
  std::optional<std::string> targetGets;
  std::optional<std::string> error;
};

TEST(ForwardConn, EndsBothSidesWhenOneEnds) {
  const EndCase cases[] = {
      {"client half-closes, target answers and closes",
       [](Relay& r) {
         r.client.test.Send("ping"), r.client.test.ShutdownWrite();
         auto asked = r.target.test.ReadToEnd();  // the half-close is passed on
         EXPECT_TRUE(asked.closed);
         EXPECT_EQ(asked.data, "ping");
         r.target.test.Send("pong"), r.target.test.Close();
       },
       "pong", std::nullopt, std::nullopt},
      {"target sends and closes, client closes after reading",
       [](Relay& r) {
         r.target.test.Send("pong"), r.target.test.Close();
         auto got = r.client.test.ReadToEnd();
         EXPECT_TRUE(got.closed);
         EXPECT_EQ(got.data, "pong");
         r.client.test.Close();
       },
       std::nullopt, std::nullopt, std::nullopt},
      {"target resets", [](Relay& r) { r.target.test.Reset(); }, "", std::nullopt,
       resetText() + "\n" + abortedText()},
      {"client resets", [](Relay& r) { r.client.test.Reset(); }, std::nullopt, "",
       abortedText() + "\n" + resetText()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r(relay::TCPBufSize);
    ASSERT_TRUE(WaitUntil([] { return liveCopies() == std::pair(2, 2); }));  // idle both ways
    EXPECT_EQ(runtime::GlobalCounters().tcpRelays.load(), 1);

    c.end(r);
    ASSERT_TRUE(Ready(r.result));
    EXPECT_EQ(text(r.result.get()), c.error);
    // Both streams are closed once the call has returned; the remaining peers see the end.
    if (c.clientGets) {
      auto end = r.client.test.ReadToEnd();
      EXPECT_TRUE(end.closed);
      EXPECT_EQ(end.data, *c.clientGets);
    }
    if (c.targetGets) {
      auto end = r.target.test.ReadToEnd();
      EXPECT_TRUE(end.closed);
      EXPECT_EQ(end.data, *c.targetGets);
    }
    EXPECT_EQ(runtime::GlobalCounters().tcpRelays.load(), 0);
    EXPECT_EQ(liveCopies().first, 0);
  }
}

TEST(ForwardConn, HalfCloseKeepsTheOtherDirectionUntilItEnds) {
  Relay r(relay::TCPBufSize);
  ASSERT_TRUE(r.client.test.Send("request"));
  r.client.test.ShutdownWrite();
  auto asked = r.target.test.ReadToEnd();
  EXPECT_TRUE(asked.closed);
  EXPECT_EQ(asked.data, "request");
  // The relay lives on while the answer is still coming, in as many pieces as the target likes.
  ASSERT_TRUE(r.target.test.Send("late "));
  EXPECT_EQ(r.client.test.ReadExactly(5), "late ");
  EXPECT_EQ(r.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(r.target.test.Send("reply"));
  r.target.test.ShutdownWrite();
  auto end = r.client.test.ReadToEnd();
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.data, "reply");
  ASSERT_TRUE(Ready(r.result));
  EXPECT_FALSE(r.result.get().has_value());
  EXPECT_EQ(runtime::GlobalCounters().tcpRelays.load(), 0);
}

// A client's last bytes and its end of input come in together: queued before the relay reads at
// all, or landing while it waits (sent from the loop's own thread, so the loop learns of both at
// once). The end is no new event after the bytes, so a relay that took a short chunk for "nothing
// more to read" would wait forever. After a clean end the target must get every byte, then the end,
// and its answer must still come back; after a reset it must get every byte and then be closed.
TEST(ForwardConn, EndOfInputThatComesWithTheLastBytesIsPassedOn) {
  const struct {
    std::size_t size;
    bool reset;
  } cases[] = {{5, false},
               {relay::TCPBufSize - 1, false},
               {relay::TCPBufSize, false},
               {relay::TCPBufSize + 7, false},
               {16 * relay::TCPBufSize + 3, false},
               {5, true},
               {relay::TCPBufSize + 7, true}};
  for (const bool counted : {true, false}) {
    for (const bool relayWaiting : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + (c.reset ? "reset" : "end of input") + ", " +
                     (relayWaiting ? "relay waiting" : "before the relay starts") + (counted ? "" : ", uncounted"));
        const std::string ask = RandomBytes(c.size, 6);
        auto sendAndEnd = [&](Relay& r) {
          ASSERT_TRUE(r.client.test.Send(ask));
          if (c.reset) {
            r.client.test.Reset();
          } else {
            r.client.test.ShutdownWrite();
          }
        };
        Relay r(relay::TCPBufSize, relayWaiting ? std::function<void(Relay&)>() : sendAndEnd, counted);
        if (relayWaiting) {
          ASSERT_TRUE(WaitUntil([] { return liveCopies() == std::pair(2, 2); }));
          ASSERT_TRUE(r.io.Run([&] { sendAndEnd(r); }));
        }
        const StreamEnd asked = r.target.test.ReadToEnd(2s);
        EXPECT_TRUE(asked.closed);
        EXPECT_EQ(asked.error, 0);
        EXPECT_TRUE(asked.data == ask) << asked.data.size() << " bytes arrived";
        if (c.reset) {
          ASSERT_TRUE(Ready(r.result));
          EXPECT_EQ(text(r.result.get()), abortedText() + "\n" + resetText());
          continue;
        }
        ASSERT_TRUE(r.target.test.Send("answer"));
        r.target.test.Close();
        const StreamEnd answer = r.client.test.ReadToEnd(2s);
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ(answer.data, "answer");
        ASSERT_TRUE(Ready(r.result));
        EXPECT_FALSE(r.result.get().has_value());
      }
    }
  }
}

// Busy streams move through pipes of the loop's pool: given back once the stream ends, and kept for
// the next. With none to be had, the relay copies.
TEST(ForwardConn, CarriesLargeStreamsBothWaysIntact) {
  const struct {
    std::size_t bufSize;
    std::size_t bytes;
    std::size_t pipes;  // the pool's cap
  } cases[] = {{0, 2 << 20, 256},          {relay::TCPBufSize, 2 << 20, 256}, {7, 64 << 10, 256},
               {1 << 16, 2 << 20, 256},    {relay::TCPBufSize, 2 << 20, 0},   {relay::TCPBufSize, 2 << 20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("buffer size " + std::to_string(c.bufSize) + ", " + std::to_string(c.pipes) + " pipes");
    Relay r(c.bufSize);
    ASSERT_TRUE(r.io.Run([&] { relay::ThreadPipes().Limit(c.pipes); }));
    Transfer both[] = {
        {r.client.test.Fd(), RandomBytes(c.bytes, 1), c.bytes},
        {r.target.test.Fd(), RandomBytes(c.bytes, 2), c.bytes},
    };
    ASSERT_TRUE(RunTransfers(both));
    EXPECT_TRUE(both[1].in == both[0].out);
    EXPECT_TRUE(both[0].in == both[1].out);
    r.client.test.ShutdownWrite();
    r.target.test.Close();
    ASSERT_TRUE(Ready(r.result));
    EXPECT_FALSE(r.result.get().has_value());
    std::size_t inUse = 99, idle = 99;
    ASSERT_TRUE(r.io.Run([&] { inUse = relay::ThreadPipes().InUse(), idle = relay::ThreadPipes().Idle(); }));
    EXPECT_EQ(inUse, 0u);
    EXPECT_EQ(idle > 0, c.pipes > 0);  // spliced when it could
    EXPECT_LE(idle, c.pipes);
  }
}

TEST(PipePool, LendsUpToItsCapAndKeepsAFewIdle) {
  relay::PipePool pool(3, 1);
  std::vector<relay::Pipe> out;
  for (int i = 0; i < 3; ++i) {
    auto p = pool.Take();
    ASSERT_TRUE(p);
    EXPECT_GE(p->ReadEnd(), 0);
    out.push_back(std::move(*p));
  }
  EXPECT_FALSE(pool.Take());
  const int baseline = OpenDescriptors();
  pool.Give(std::move(out[0]));
  pool.Give(std::move(out[1]));  // beyond the idle cap: closed
  pool.Drop(std::move(out[2]));
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_EQ(OpenDescriptors(), baseline - 4);
  auto again = pool.Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(BufferPool, ReusesWhatIsGivenBackAndKeepsAFewIdle) {
  relay::BufferPool pool(64, 1);
  auto a = pool.Take();
  auto b = pool.Take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.Out(), 2u);
  char* const first = a.get();
  pool.Give(std::move(a));
  pool.Give(std::move(b));  // beyond the idle cap: freed
  EXPECT_EQ(pool.Out(), 0u);
  EXPECT_EQ(pool.Idle(), 1u);
  auto again = pool.Take();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool.Idle(), 0u);
  pool.Give(std::move(again));
}

// A relay holds buffers only while bytes pass: one that waits, after traffic both ways and with
// bytes that came along with the header, holds none, and what it gave back stays bounded.
TEST(ForwardConn, WaitingRelayHoldsNoBuffer) {
  IoThread io;
  SocketPair client = MakeSocketPair(io.Context());
  SocketPair target = MakeSocketPair(io.Context());
  ASSERT_FALSE(net::ApplyTcpSettings(client.relay));
  ASSERT_FALSE(net::ApplyTcpSettings(target.relay));
  const std::string head = "head";
  auto result = io.Spawn(relay::ForwardConn(relay::TCPBufSize, client.relay, target.relay, nullptr,
                                            relay::Head{head, false}));
  const auto buffersOut = [&] {
    std::size_t out = 0, idle = 0;
    EXPECT_TRUE(io.Run([&] { out = relay::ThreadBuffers().Out(), idle = relay::ThreadBuffers().Idle(); }));
    return std::pair(out, idle);
  };
  EXPECT_EQ(target.test.ReadExactly(head.size()), head);
  for (int i = 0; i < 3; ++i) {
    client.test.Send("ping");
    EXPECT_EQ(target.test.ReadExactly(4), "ping");
    target.test.Send(std::string(3 * relay::TCPBufSize, 'p'));  // more than a buffer at once
    EXPECT_EQ(client.test.ReadExactly(3 * relay::TCPBufSize), std::string(3 * relay::TCPBufSize, 'p'));
    ASSERT_TRUE(WaitUntil([] { return liveCopies() == std::pair(2, 2); }));
    const auto [out, idle] = buffersOut();
    EXPECT_EQ(out, 0u);
    EXPECT_LE(idle, 2u);
  }
  client.test.Close();
  target.test.Close();
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(buffersOut().first, 0u);
}

// Each message is shorter than the buffer, so every read leaves the copy waiting on a socket it
// has just drained: a wake-up lost there stalls the exchange.
TEST(ForwardConn, ShortMessagesBackAndForthAllArrive) {
  Relay r(relay::TCPBufSize);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string ask = "ask " + std::to_string(i), answer = "answer " + std::to_string(i);
    ASSERT_TRUE(r.client.test.Send(ask));
    ASSERT_EQ(r.target.test.ReadExactly(ask.size(), 2s), ask);
    ASSERT_TRUE(r.target.test.Send(answer));
    ASSERT_EQ(r.client.test.ReadExactly(answer.size(), 2s), answer);
  }
  // Two messages back to back from one side before the other answers.
  ASSERT_TRUE(r.client.test.Send("one"));
  ASSERT_TRUE(r.client.test.Send("two"));
  ASSERT_EQ(r.target.test.ReadExactly(6, 2s), "onetwo");
  r.client.test.ShutdownWrite();
  r.target.test.Close();
  ASSERT_TRUE(Ready(r.result));
  EXPECT_FALSE(r.result.get().has_value());
}

// A chunk that fills the buffer goes out as "more follows"; when the source then runs dry, what was
// held back must leave at once, whichever way it travels and however many chunks it spans. Held
// back, it would wait for a kernel timer (about 200 ms) each time: 40 such waits take seconds.
TEST(ForwardConn, MessagesOfWholeBuffersArriveWithoutMoreBehindThem) {
  Relay r(relay::TCPBufSize);
  const std::size_t sizes[] = {relay::TCPBufSize, 2 * relay::TCPBufSize, 5 * relay::TCPBufSize, 64 * relay::TCPBufSize};
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
      const std::string ask = RandomBytes(size, 3), answer = RandomBytes(size, 4);
      ASSERT_TRUE(r.client.test.Send(ask));
      ASSERT_EQ(r.target.test.ReadExactly(size, 5s), ask);
      ASSERT_TRUE(r.target.test.Send(answer));
      ASSERT_EQ(r.client.test.ReadExactly(size, 5s), answer);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The last whole chunk before the client's end of input.
  const std::string last = RandomBytes(relay::TCPBufSize, 5);
  ASSERT_TRUE(r.client.test.Send(last));
  r.client.test.ShutdownWrite();
  StreamEnd end = r.target.test.ReadToEnd(2s);
  EXPECT_TRUE(end.closed);
  EXPECT_TRUE(end.data == last);
  r.target.test.Close();
  ASSERT_TRUE(Ready(r.result));
  EXPECT_FALSE(r.result.get().has_value());
}

// A side that resets after the other has ended its input fails only its own direction: the relay
// returns no error (the forwarder logs none), and the trace keeps the reset for the access log.
TEST(ForwardConn, OneDirectionFailingAfterTheOtherEndedIsNoError) {
  const struct {
    const char* name;
    std::function<void(Relay&)> end;
    std::optional<std::string> c1ToC2Err, c2ToC1Err;
  } cases[] = {
      {"both end their input",
       [](Relay& r) {
         r.client.test.ShutdownWrite();
         EXPECT_TRUE(r.target.test.ReadToEnd().closed);
         r.target.test.Send("bye"), r.target.test.ShutdownWrite();
         EXPECT_EQ(r.client.test.ReadToEnd().data, "bye");
       },
       std::nullopt, std::nullopt},
      {"client ends its input, then the target resets",
       [](Relay& r) {
         r.client.test.ShutdownWrite();
         EXPECT_TRUE(r.target.test.ReadToEnd().closed);
         r.target.test.Reset();
         auto end = r.client.test.ReadToEnd();
         EXPECT_TRUE(end.closed);
         EXPECT_EQ(end.data, "");
       },
       std::nullopt, resetText()},
      {"target ends its input, then the client resets",
       [](Relay& r) {
         r.target.test.Send("all"), r.target.test.ShutdownWrite();
         EXPECT_EQ(r.client.test.ReadToEnd().data, "all");
         r.client.test.Reset();
         auto end = r.target.test.ReadToEnd();
         EXPECT_TRUE(end.closed);
         EXPECT_EQ(end.data, "");
       },
       resetText(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r(relay::TCPBufSize);
    c.end(r);
    ASSERT_TRUE(Ready(r.result));
    EXPECT_EQ(text(r.result.get()), std::nullopt);
    EXPECT_EQ(text(r.trace.c1ToC2Err), c.c1ToC2Err);
    EXPECT_EQ(text(r.trace.c2ToC1Err), c.c2ToC1Err);
    EXPECT_EQ(runtime::GlobalCounters().tcpRelays.load(), 0);
  }
}

// A write to a peer that has already gone (EPIPE) is an ordinary end of that direction; a reset is a
// failure. Told apart by the error's code, never by its words.
TEST(ForwardConn, WriteToAPeerAlreadyGoneIsAnOrdinaryEnd) {
  using runtime::Error;
  using runtime::MaybeError;
  const struct {
    MaybeError in;
    std::optional<std::string> out;
  } strips[] = {
      {std::nullopt, std::nullopt},
      {runtime::ErrnoError(EPIPE), std::nullopt},
      {runtime::ErrorFrom(asio::error::broken_pipe), std::nullopt},
      {runtime::ErrorFrom(std::error_code(EPIPE, std::system_category())), std::nullopt},
      {runtime::ErrnoError(ECONNRESET), resetText()},
      {runtime::ErrorFrom(asio::error::connection_reset), resetText()},
      // classified by the code alone: the same words without it are no end of the peer's
      {Error{runtime::ErrnoError(EPIPE).text}, runtime::ErrnoError(EPIPE).text},
      {Error{"short write"}, "short write"},
  };
  for (const auto& s : strips) {
    EXPECT_EQ(text(relay::stripEndError(s.in)), s.out);
  }
}

}  // namespace
}  // namespace ondavel
