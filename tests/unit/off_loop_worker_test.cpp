// Blocking work off the loop: results come back on the loop, and a stop leaves no completion that
// could reach a loop once it is gone.
#include "runtime/off_loop_worker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ondavel::runtime {
namespace {

TEST(OffLoopWorker, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context io;
  OffLoopWorker worker;
  std::thread::id jobThread, resumedOn;
  std::optional<int> result;
  bool voidDone = false;
  // A job owns what it captures: each copy is released once (a double release would show here).
  auto owned = std::make_shared<int>(42);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [&, owned] {
          jobThread = std::this_thread::get_id();
          return *owned;
        };
        result = co_await worker.Run(std::move(job));
        resumedOn = std::this_thread::get_id();
        auto voidJob = [&, owned] { voidDone = *owned == 42; };
        co_await worker.Run(std::move(voidJob));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(voidDone);
  EXPECT_NE(jobThread, std::this_thread::get_id());
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// The loop stops while one job runs and another waits: Stop waits for the running one and no caller
// is resumed; the loop is then destroyed without harm (ASan). A job asked for after the stop never runs.
TEST(OffLoopWorker, StopWaitsForTheRunningJobAndResumesNoOne) {
  std::atomic<bool> firstEnded = false, secondRan = false;  // the second may run before the stop
  int resumed = 0;
  std::promise<void> started, release;
  auto releasing = release.get_future().share();
  {
    auto io = std::make_unique<asio::io_context>();
    OffLoopWorker worker;
    auto caller = [&](bool first) -> asio::awaitable<void> {
      if (first) {
        auto job = [&] {
          started.set_value();
          releasing.wait();
          firstEnded = true;
        };
        co_await worker.Run(std::move(job));
      } else {
        auto job = [&] { secondRan = true; };
        co_await worker.Run(std::move(job));
      }
      ++resumed;
    };
    asio::co_spawn(*io, caller(true), asio::detached);
    asio::co_spawn(*io, caller(false), asio::detached);
    io->poll();
    started.get_future().wait();
    io->stop();
    std::thread releaser([&] { release.set_value(); });
    worker.Stop();
    releaser.join();
    EXPECT_TRUE(firstEnded);
    io.reset();

    asio::io_context later;
    bool lateRan = false;
    asio::co_spawn(
        later,
        [&]() -> asio::awaitable<void> {
          auto job = [&] { lateRan = true; };
          co_await worker.Run(std::move(job));
          ++resumed;
        },
        asio::detached);
    later.run();  // returns: nothing left that could complete
    EXPECT_FALSE(lateRan);
  }
  EXPECT_EQ(resumed, 0);
}

}  // namespace
}  // namespace ondavel::runtime
