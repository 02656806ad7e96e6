#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "forward/forward.hpp"
#include "protocol.hpp"
#include "runtime/latch.hpp"

namespace ondavel::forward {
namespace {

// A forwarder whose receive loop runs until its "listener" is closed or the test ends it.
class FakeForwarder : public ForwarderBase {
 public:
  explicit FakeForwarder(asio::any_io_executor ex) : ForwarderBase(ex, "tcp", protocol::kServicePort), listener_(ex), loopEnd_(ex) {}

  int served = 0;
  bool sawOnWhileServing = false;
  void EndLoopByItself() { loopEnd_.Release(); }

 protected:
  asio::awaitable<void> serve() override {
    ++served;
    sawOnWhileServing = on();
    co_await waitEither();
  }
  void closeListener() override { listener_.Release(); }

 private:
  asio::awaitable<void> waitEither() {
    // Either the listener is closed (Stop) or the loop fails by itself.
    while (!listener_.Released() && !loopEnd_.Released()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  runtime::Latch listener_;
  runtime::Latch loopEnd_;
};

struct Harness {
  asio::io_context io;
  FakeForwarder fwd{io.get_executor()};
  bool startReturned = false;
  bool waitReturned = false;

  void Spawn(bool start, bool wait) {
    if (start) asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await fwd.Start(); startReturned = true; }, asio::detached);
    if (wait) asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await fwd.Wait(); waitReturned = true; }, asio::detached);
  }
  void RunFor(int ms) {
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
  }
};

TEST(ServiceStatus, CompactJsonInKeyOrder) {
  // Field values are plain data here: the JSON shape is what is checked.
  EXPECT_EQ((ServiceStatus{"tcp", "49199", true}.Json()), R"({"network":"tcp","port":"49199","on":true})");
  EXPECT_EQ((ServiceStatus{"udp", "53", false}.Json()), R"({"network":"udp","port":"53","on":false})");
}

TEST(ForwarderContract, StatusBeforeStartIsOff) {
  Harness h;
  ServiceStatus s = h.fwd.Status();
  EXPECT_EQ(s.Network, "tcp");
  EXPECT_EQ(s.LocalPort, std::to_string(protocol::kServicePort));
  EXPECT_FALSE(s.On);
}

TEST(ForwarderContract, WaitBlocksUntilStopEvenBeforeStart) {
  Harness h;
  h.Spawn(false, true);
  h.RunFor(20);
  EXPECT_FALSE(h.waitReturned);
  h.Spawn(true, false);
  h.RunFor(20);
  EXPECT_TRUE(h.fwd.Status().On);
  EXPECT_TRUE(h.fwd.sawOnWhileServing);
  EXPECT_FALSE(h.waitReturned);
  h.fwd.Stop();
  h.RunFor(20);
  EXPECT_TRUE(h.waitReturned);
  EXPECT_TRUE(h.startReturned);
  EXPECT_FALSE(h.fwd.Status().On);
}

TEST(ForwarderContract, StopBeforeStartMakesStartReturnWithoutServing) {
  Harness h;
  h.fwd.Stop();
  h.fwd.Stop();  // a second Stop does nothing
  h.Spawn(true, true);
  h.RunFor(20);
  EXPECT_TRUE(h.startReturned);
  EXPECT_TRUE(h.waitReturned);
  EXPECT_EQ(h.fwd.served, 0);
  EXPECT_FALSE(h.fwd.Status().On);
}

TEST(ForwarderContract, LoopEndingByItselfClearsOnButWaitStillBlocks) {
  Harness h;
  h.Spawn(true, true);
  h.RunFor(20);
  h.fwd.EndLoopByItself();
  h.RunFor(20);
  EXPECT_TRUE(h.startReturned);
  EXPECT_FALSE(h.fwd.Status().On);
  EXPECT_FALSE(h.waitReturned);
  h.fwd.Stop();
  h.RunFor(20);
  EXPECT_TRUE(h.waitReturned);
}

}  // namespace
}  // namespace ondavel::forward

namespace ondavel {
namespace {

// What a lease reports: the first answer at once, and one final end that later events cannot
// muddle (an answer stays over a later silence; a forward that has gone is gone).
TEST(TargetLease, ReportsTheFirstAnswerAtOnceAndOneFinalEnd) {
  using forward::TargetEnd;
  struct Case {
    const char* name;
    std::vector<TargetEnd> events;
    TargetEnd final;
    int early;  // answers reported before the end
  } cases[] = {
      {"nothing", {}, TargetEnd::Unknown, 0},
      {"answered twice", {TargetEnd::Answered, TargetEnd::Answered}, TargetEnd::Answered, 1},
      {"answered, then silence", {TargetEnd::Answered, TargetEnd::Unanswered}, TargetEnd::Answered, 1},
      {"answered, then gone", {TargetEnd::Answered, TargetEnd::Gone}, TargetEnd::Gone, 1},
      {"gone, then answered", {TargetEnd::Gone, TargetEnd::Answered}, TargetEnd::Gone, 0},
      {"silence", {TargetEnd::Unanswered}, TargetEnd::Unanswered, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<TargetEnd, bool>> reports;
    {
      forward::TargetLease lease(4242, [&](TargetEnd end, bool final) { reports.emplace_back(end, final); });
      for (TargetEnd e : c.events) lease.Ended(e);
      forward::TargetLease moved = std::move(lease);  // the report goes with the lease
      EXPECT_EQ(moved.HostPort(), 4242);
    }
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(c.early + 1));
    for (int i = 0; i < c.early; ++i) EXPECT_EQ(reports[i], std::make_pair(TargetEnd::Answered, false));
    EXPECT_EQ(reports.back(), std::make_pair(c.final, true));
  }
}

}  // namespace
}  // namespace ondavel
