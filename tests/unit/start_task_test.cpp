// A task started without anyone awaiting it never ends unseen: its exception is told with its
// kind, at the level its owner calls for, and a client's failure leaves the loop serving.
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "log/logger.hpp"
#include "log_capture.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::tasks {
namespace {

// Fails after its first wait, as a real task does: not while it is being started.
asio::awaitable<void> FailsLater(std::string what) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(what);
}

asio::awaitable<void> ThrowsNoStdException() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw 42;
}

asio::awaitable<void> Succeeds(bool& done) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  done = true;
}

TEST(StartTask, ClientTaskFailureIsOneErrorLineAndTheLoopGoesOn) {
  testing::LogCapture capture;
  log::Logger& logger = log::GetLogger("test-start-task");
  asio::io_context io;
  StartTask(io.get_executor(), FailsLater("peer sent garbage"), "tcp connection", TaskOwner::Client(logger));
  StartTask(io.get_executor(), ThrowsNoStdException(), "udp datagram", TaskOwner::Client(logger));
  bool done = false;
  StartTask(io.get_executor(), Succeeds(done), "metrics scrape", TaskOwner::Client(logger));
  ASSERT_TRUE(testing::RunUntil(io, [&] { return done; }, std::chrono::seconds(10)));
  io.restart();
  io.poll();

  const std::vector<std::pair<std::string, std::string>> want{{"tcp connection", "peer sent garbage"},
                                                              {"udp datagram", "unknown exception"}};
  for (const auto& [kind, error] : want) {
    auto line = capture.WaitForLine([&](const testing::LogLine& l) {
      return l.message == "client task failed" && l.Field("task") == kind;
    });
    ASSERT_TRUE(line) << kind << ": " << capture.Output();
    EXPECT_EQ(line->level, "ERROR");
    EXPECT_EQ(line->module, "test-start-task");
    EXPECT_EQ(line->Field("error"), error);
  }
  // The task that ended well says nothing.
  EXPECT_FALSE(capture.WaitForLine(
      [](const testing::LogLine& l) { return l.Field("task") == "metrics scrape"; }, std::chrono::milliseconds(0)));
}

// A program whose standard output carries data tells a client's failure through its own function.
std::vector<std::string>& Told() {
  static std::vector<std::string> told;
  return told;
}

TEST(StartTask, ClientTaskFailureGoesToTheProgramsOwnTeller) {
  Told().clear();
  asio::io_context io;
  StartTask(io.get_executor(), FailsLater("out of buffers"), "socks client",
            TaskOwner::Client([](std::string_view kind, std::string_view what) {
              Told().push_back(std::string(kind) + "|" + std::string(what));
            }));
  ASSERT_TRUE(testing::RunUntil(io, [] { return !Told().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Told(), std::vector<std::string>{"socks client|out of buffers"});
}

TEST(StartTaskDeathTest, ServiceTaskFailureIsFatal) {
  EXPECT_EXIT(
      {
        log::SetOutputFd(STDERR_FILENO);
        asio::io_context io;
        StartTask(io.get_executor(), FailsLater("listener vanished"), "tcp accept loop",
                  TaskOwner::Service(log::GetLogger("test-service-task")));
        io.run();
        std::_Exit(0);  // reached only when the failure went unseen
      },
      ::testing::ExitedWithCode(1),
      "FATAL.*test-service-task.*service task failed.*\"task\": \"tcp accept loop\".*\"error\": \"listener vanished\"");
}

}  // namespace
}  // namespace ondavel::tasks
