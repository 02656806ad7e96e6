// The FIFO lock of the monitor and of the paced dialer, and the monitor's turns by owner: waiters
// that are cancelled or destroyed at any point of their wait must neither stall nor break the queue.
#include "runtime/async_mutex.hpp"
#include "qemu/monitor_turns.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ondavel {
namespace {

// Runs what is ready; a context that ran out of work stops, and is made to run again here.
void runReady(asio::io_context& io) {
  io.restart();
  io.poll();
}

// What becomes of a task queued for the lock.
enum class Fate {
  Waits,                  // takes the lock in its turn, and unlocks
  DestroyedWhileWaiting,  // its frame is destroyed while it is queued
  CancelledWhileWaiting,  // its wait is cancelled while it is queued
  DestroyedWhenHanded,    // the lock is handed to it, and its frame is destroyed before it resumes
};

// Many tasks on one thread, as the service runs them; a task that is to be destroyed runs on a
// context of its own, which is destroyed with the task's frame in it.
struct Queue {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::io_context>> own;  // per task; empty for those on `io`
  std::vector<asio::cancellation_signal> cancels;
  std::vector<int> order;  // the tasks, by index, in the order they held the lock

  explicit Queue(std::size_t tasks) : own(tasks), cancels(tasks) {}

  // Spawns task `i` of fate `fate`, running `body(i)`, and runs it up to its wait. The coroutine
  // lambda `body` must outlive the task: its captures are not in the frame.
  template <class Body>
  void Spawn(std::size_t i, Fate fate, Body& body) {
    if (fate == Fate::DestroyedWhileWaiting || fate == Fate::DestroyedWhenHanded) {
      own[i] = std::make_unique<asio::io_context>();
      asio::co_spawn(*own[i], body(static_cast<int>(i)), asio::detached);
      runReady(*own[i]);
    } else {
      asio::co_spawn(io, body(static_cast<int>(i)), asio::bind_cancellation_slot(cancels[i].slot(), asio::detached));
      runReady(io);
    }
  }
  void Destroy(std::size_t i) {
    own[i].reset();
    runReady(io);
  }
  void Cancel(std::size_t i) {
    cancels[i].emit(asio::cancellation_type::terminal);
    runReady(io);
  }
};

struct Case {
  const char* name;
  std::vector<Fate> fates;  // tasks queued behind the holder, in this order
  std::vector<int> want;    // those that hold the lock in turn
};

const std::vector<Case> kCases{
    {"unlock with no waiters frees the lock", {}, {}},
    {"first come, first served", {Fate::Waits, Fate::Waits, Fate::Waits}, {0, 1, 2}},
    {"destroyed waiter in the middle", {Fate::Waits, Fate::DestroyedWhileWaiting, Fate::Waits}, {0, 2}},
    {"cancelled waiter in the middle", {Fate::Waits, Fate::CancelledWhileWaiting, Fate::Waits}, {0, 2}},
    {"destroyed first and last", {Fate::DestroyedWhileWaiting, Fate::Waits, Fate::DestroyedWhileWaiting}, {1}},
    {"lock handed to a frame then destroyed goes on", {Fate::DestroyedWhenHanded, Fate::Waits, Fate::Waits}, {1, 2}},
    {"hand-over lost at the end frees the lock", {Fate::Waits, Fate::DestroyedWhenHanded}, {0}},
    {"every kind of loss in one queue",
     {Fate::CancelledWhileWaiting, Fate::DestroyedWhenHanded, Fate::Waits, Fate::DestroyedWhileWaiting, Fate::Waits},
     {2, 4}},
};

// Runs one case through a lock with the interface of AsyncMutex: `lock(i)` takes it for task i,
// `unlock()` ends the turn, `waiting()` counts the queue, `held()` tells whether anyone has it.
template <class Lock, class Unlock, class Waiting, class Held>
void runCase(const Case& c, Lock lock, Unlock unlock, Waiting waiting, Held held) {
  SCOPED_TRACE(c.name);
  Queue q(c.fates.size());
  bool holderHas = false;
  asio::co_spawn(
      q.io,
      [&]() -> asio::awaitable<void> {
        co_await lock(-1);
        holderHas = true;
      },
      asio::detached);
  runReady(q.io);
  ASSERT_TRUE(holderHas);
  auto task = [&](int index) -> asio::awaitable<void> {
    co_await lock(index);
    q.order.push_back(index);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // holds it a while
    unlock();
  };
  for (std::size_t i = 0; i < c.fates.size(); ++i) q.Spawn(i, c.fates[i], task);
  std::size_t stillQueued = c.fates.size();
  for (std::size_t i = 0; i < c.fates.size(); ++i) {
    if (c.fates[i] == Fate::DestroyedWhileWaiting) q.Destroy(i), --stillQueued;
    if (c.fates[i] == Fate::CancelledWhileWaiting) q.Cancel(i), --stillQueued;
  }
  EXPECT_EQ(waiting(), stillQueued);
  EXPECT_TRUE(held());
  unlock();
  runReady(q.io);
  // Each hand-over to a frame that never resumes holds the queue until that frame goes.
  for (std::size_t i = 0; i < c.fates.size(); ++i) {
    if (c.fates[i] == Fate::DestroyedWhenHanded) q.Destroy(i);
  }
  EXPECT_EQ(q.order, c.want);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_FALSE(held());
  // And the next task takes it at once.
  bool again = false;
  asio::co_spawn(
      q.io,
      [&]() -> asio::awaitable<void> {
        co_await lock(-1);
        again = true;
      },
      asio::detached);
  runReady(q.io);
  EXPECT_TRUE(again);
  unlock();
}

TEST(AsyncMutex, QueueSurvivesWaitersThatGo) {
  for (const auto& c : kCases) {
    runtime::AsyncMutex mu;
    runCase(
        c, [&](int) { return mu.Lock(); }, [&] { mu.Unlock(); }, [&] { return mu.Waiting(); },
        [&] { return mu.Locked(); });
  }
}

// TryLock takes only a free lock: never one that is held, nor one handed on to a waiter.
TEST(AsyncMutex, TryLockTakesOnlyAFreeLock) {
  asio::io_context io;
  runtime::AsyncMutex mu;
  ASSERT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryLock());
  bool waiterHas = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await mu.Lock();
        waiterHas = true;
      },
      asio::detached);
  runReady(io);
  EXPECT_EQ(mu.Waiting(), 1u);
  mu.Unlock();  // handed to the waiter, not freed
  EXPECT_FALSE(mu.TryLock());
  runReady(io);
  EXPECT_TRUE(waiterHas);
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());
}

// With one owner, the turns are a FIFO lock too, and must survive the same losses.
TEST(MonitorTurns, QueueSurvivesWaitersThatGo) {
  for (const auto& c : kCases) {
    asio::io_context unused;
    qemu::MonitorTurns turns(unused.get_executor(), qemu::TurnCaps{.perOwner = 100, .total = 100});
    const std::string owner = "192.0.2.1";
    bool busy = false;
    runCase(
        c,
        [&](int) -> asio::awaitable<void> {
          co_await turns.Take(owner);
          busy = true;
        },
        [&] {
          busy = false;
          turns.Give();
        },
        [&] { return turns.Waiting(); }, [&] { return busy || turns.Waiting() > 0; });
    EXPECT_EQ(turns.WaitingOf(owner), 0u);
  }
}

// A turn held by MonitorTurns::Held goes to the next waiter however its holder leaves: at its end,
// by an early return, or by a failure.
TEST(MonitorTurns, HeldTurnGoesOnWhicheverWayItsHolderLeaves) {
  enum class Exit { End, EarlyReturn, Throw };
  for (const Exit exit : {Exit::End, Exit::EarlyReturn, Exit::Throw}) {
    SCOPED_TRACE(static_cast<int>(exit));
    asio::io_context io;
    qemu::MonitorTurns turns(io.get_executor(), qemu::kDefaultTurnCaps);
    std::vector<std::string> order;
    bool threw = false;
    auto holder = [&]() -> asio::awaitable<void> {
      co_await turns.Take("a");
      const qemu::MonitorTurns::Held turn(turns);
      order.push_back("a");
      co_await asio::post(io, asio::use_awaitable);
      if (exit == Exit::Throw) throw std::runtime_error("the session failed");
      if (exit == Exit::EarlyReturn) co_return;
      co_await asio::post(io, asio::use_awaitable);
    };
    auto next = [&]() -> asio::awaitable<void> {
      co_await turns.Take("b");
      order.push_back("b");
      turns.Give();
    };
    asio::co_spawn(io, holder(), [&](std::exception_ptr e) { threw = e != nullptr; });
    asio::co_spawn(io, next(), asio::detached);
    runReady(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(threw, exit == Exit::Throw);
    EXPECT_EQ(turns.Waiting(), 0u);
    // Nobody holds the turn now: a new one is had at once.
    std::optional<qemu::MonitorTurns::Taken> taken;
    asio::co_spawn(io, turns.Take("c"), [&](std::exception_ptr, qemu::MonitorTurns::Taken t) { taken = t; });
    runReady(io);
    EXPECT_EQ(taken, qemu::MonitorTurns::Taken::AtOnce);
    turns.Give();
  }
}

// A holder suspended when the process stops: its frame goes with the loop, after the turns and
// their owner are gone (ASan tells a turn given back to freed turns).
TEST(MonitorTurns, HeldTurnMayOutliveTheTurns) {
  std::optional<asio::io_context> io(std::in_place);
  auto turns = std::make_unique<qemu::MonitorTurns>(io->get_executor(), qemu::kDefaultTurnCaps);
  bool holding = false;
  auto holder = [&]() -> asio::awaitable<void> {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await turns->Take("a");
    const qemu::MonitorTurns::Held turn(*turns);
    holding = true;
    co_await never.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(*io, holder(), asio::detached);
  runReady(*io);
  ASSERT_TRUE(holding);
  turns.reset();
  io.reset();  // destroys the suspended holder
}

// Owners take turns round robin; one whose only waiter went leaves the ring, and the others keep
// their order.
TEST(MonitorTurns, OwnerWhoseWaiterWentLeavesTheRing) {
  asio::io_context io;
  qemu::MonitorTurns turns(io.get_executor(), qemu::kDefaultTurnCaps);
  std::vector<std::string> order;
  auto take = [&](std::string owner) -> asio::awaitable<void> {
    co_await turns.Take(owner);
    order.push_back(owner);
    co_await asio::post(io, asio::use_awaitable);
    turns.Give();
  };
  asio::co_spawn(io, turns.Take("holder"), asio::detached);
  runReady(io);
  asio::cancellation_signal cancel;
  asio::co_spawn(io, take("a"), asio::detached);
  asio::co_spawn(io, take("b"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, take("c"), asio::detached);
  asio::co_spawn(io, take("a"), asio::detached);
  runReady(io);
  ASSERT_EQ(turns.Waiting(), 4u);
  cancel.emit(asio::cancellation_type::terminal);
  runReady(io);
  EXPECT_EQ(turns.Waiting(), 3u);
  EXPECT_EQ(turns.WaitingOf("b"), 0u);
  turns.Give();
  runReady(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "a"}));
  EXPECT_EQ(turns.Waiting(), 0u);
}

}  // namespace
}  // namespace ondavel
