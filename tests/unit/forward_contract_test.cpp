#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "forward/forward.hpp"
#include "forward/group.hpp"
#include "protocol.hpp"
#include "runtime/latch.hpp"

namespace ondavel::forward {
namespace {

// A forwarder whose receive loop runs until its "listener" is closed or the test ends it.
class FakeForwarder : public ForwarderBase {
 public:
  explicit FakeForwarder(asio::any_io_executor ex, int port = protocol::kServicePort)
      : ForwarderBase(ex, "tcp", port), loopEnd_(ex) {}

  int served = 0;
  int listenerCloses = 0;
  bool sawOnWhileServing = false;
  void EndLoopByItself() { loopEnd_.Release(); }

 protected:
  asio::awaitable<void> serve() override {
    ++served;
    sawOnWhileServing = on();
    co_await loopEnd_.Wait();
  }
  void closeListener() override {
    ++listenerCloses;
    loopEnd_.Release();
  }

 private:
  runtime::Latch loopEnd_;
};

// Where the forwarder and the tasks that called Start and Wait stand.
struct State {
  bool on = false;
  bool startReturned = false;
  bool waitReturned = false;
  int served = 0;
  int listenerCloses = 0;
  bool sawOnWhileServing = false;
  bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* os) {
  *os << "{on " << s.on << ", start returned " << s.startReturned << ", wait returned " << s.waitReturned
      << ", served " << s.served << ", listener closes " << s.listenerCloses << ", saw on while serving "
      << s.sawOnWhileServing << "}";
}

enum class Step { SpawnWait, SpawnStart, Stop, EndLoopByItself };

struct Harness {
  asio::io_context io;
  FakeForwarder fwd{io.get_executor()};
  bool startReturned = false;
  bool waitReturned = false;

  void Do(Step step) {
    switch (step) {
      case Step::SpawnWait:
        asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await fwd.Wait(); waitReturned = true; }, asio::detached);
        break;
      case Step::SpawnStart:
        asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await fwd.Start(); startReturned = true; }, asio::detached);
        break;
      case Step::Stop: fwd.Stop(); break;
      case Step::EndLoopByItself: fwd.EndLoopByItself(); break;
    }
  }
  // Runs every handler that can run: what is still pending waits for an event that has not come.
  void Settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  State Now() const {
    return State{fwd.Status().On, startReturned, waitReturned, fwd.served, fwd.listenerCloses, fwd.sawOnWhileServing};
  }
};

TEST(ServiceStatus, CompactJsonInKeyOrder) {
  // Field values are plain data here: the JSON shape is what is checked.
  EXPECT_EQ((ServiceStatus{"tcp", "49199", true}.Json()), R"({"network":"tcp","port":"49199","on":true})");
  EXPECT_EQ((ServiceStatus{"udp", "53", false}.Json()), R"({"network":"udp","port":"53","on":false})");
}

// Start, Stop and Wait in the orders the service and its failures bring, with the state after each
// step once everything that could run has run.
TEST(ForwarderContract, StartStopAndWaitInEveryOrder) {
  struct Expect {
    std::vector<Step> steps;
    State after;
  };
  const struct {
    const char* name;
    std::vector<Expect> expects;
  } cases[] = {
      {"status before start is off", {{{}, {}}}},
      {"wait blocks until stop, even before start",
       {{{Step::SpawnWait}, {}},
        {{Step::SpawnStart}, {.on = true, .served = 1, .sawOnWhileServing = true}},
        {{Step::Stop},
         {.startReturned = true, .waitReturned = true, .served = 1, .listenerCloses = 1, .sawOnWhileServing = true}}}},
      {"stop before start makes start return without serving",
       {{{Step::Stop}, {.listenerCloses = 1}},
        {{Step::Stop}, {.listenerCloses = 1}},  // a second Stop does nothing
        {{Step::SpawnStart, Step::SpawnWait}, {.startReturned = true, .waitReturned = true, .listenerCloses = 1}}}},
      {"loop ending by itself clears on, but wait still blocks",
       {{{Step::SpawnStart, Step::SpawnWait}, {.on = true, .served = 1, .sawOnWhileServing = true}},
        {{Step::EndLoopByItself}, {.startReturned = true, .served = 1, .sawOnWhileServing = true}},
        {{Step::Stop},
         {.startReturned = true, .waitReturned = true, .served = 1, .listenerCloses = 1, .sawOnWhileServing = true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (std::size_t i = 0; i < c.expects.size(); ++i) {
      SCOPED_TRACE("after step group " + std::to_string(i + 1));
      for (Step s : c.expects[i].steps) h.Do(s);
      h.Settle();
      EXPECT_EQ(h.Now(), c.expects[i].after);
      ServiceStatus status = h.fwd.Status();
      EXPECT_EQ(status.Network, "tcp");
      EXPECT_EQ(status.LocalPort, std::to_string(protocol::kServicePort));
    }
  }
}

// Listen entries may differ in port: the group's status names each port once, in the members'
// order, and is on while any member serves.
TEST(ForwarderGroup, StatusNamesEveryPortOnce) {
  const std::vector<std::pair<std::vector<int>, std::string>> cases{
      {{49199}, "49199"},
      {{49199, 49199}, "49199"},
      {{49210, 49199, 49210}, "49210,49199"},
      {{49210, 49211}, "49210,49211"},
  };
  for (const auto& [ports, want] : cases) {
    SCOPED_TRACE(want);
    asio::io_context io;
    std::vector<std::unique_ptr<Forwarder>> members;
    for (int port : ports) members.push_back(std::make_unique<FakeForwarder>(io.get_executor(), port));
    Forwarder& last = *members.back();
    auto group = Group(io.get_executor(), std::move(members), log::GetLogger("test-group"));
    EXPECT_EQ(group->Status().LocalPort, want);
    EXPECT_FALSE(group->Status().On);
    asio::co_spawn(io, last.Start(), asio::detached);
    io.poll();
    EXPECT_TRUE(group->Status().On);
    EXPECT_EQ(group->Status().LocalPort, want);
    group->Stop();
    io.poll();
    EXPECT_FALSE(group->Status().On);
  }
}

}  // namespace
}  // namespace ondavel::forward

namespace ondavel {
namespace {

// What a lease reports: the first answer at once, and one final end that later events cannot
// muddle (an answer stays over a later silence; a forward that has gone is gone).
TEST(TargetLease, ReportsTheFirstAnswerAtOnceAndOneFinalEnd) {
  using lease::TargetEnd;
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
      lease::TargetLease lease(4242, [&](TargetEnd end, bool final) { reports.emplace_back(end, final); });
      for (TargetEnd e : c.events) lease.Ended(e);
      lease::TargetLease moved = std::move(lease);  // the report goes with the lease
      EXPECT_EQ(moved.HostPort(), 4242);
    }
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(c.early + 1));
    for (int i = 0; i < c.early; ++i) EXPECT_EQ(reports[i], std::make_pair(TargetEnd::Answered, false));
    EXPECT_EQ(reports.back(), std::make_pair(c.final, true));
  }
}

}  // namespace
}  // namespace ondavel
