// A thread of the service's for blocking work (the dump file, libvirt's calls), whose results come
// back to the event loop. Owned by the entry beside the loop and stopped before the loop is
// destroyed, so no completion can ever reach a loop that is gone.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace ondavel::runtime {

class OffLoopWorker {
 public:
  OffLoopWorker();
  // Stop().
  ~OffLoopWorker();
  OffLoopWorker(const OffLoopWorker&) = delete;
  OffLoopWorker& operator=(const OffLoopWorker&) = delete;

  // Runs `fn` on the worker's thread, one job at a time in order, and resumes the caller on its own
  // executor with fn's result. After Stop the caller is never resumed. (Pass a named job: GCC 12
  // destroys a temporary inside a co_await expression twice.)
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> Run(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler, F job) {
            auto ex = asio::get_associated_executor(handler);
            submit([job = std::optional<F>(std::move(job)), handler = std::move(handler), ex]() mutable {
              (*job)();
              job.reset();  // what the job holds is let go before its caller goes on
              asio::post(ex, std::move(handler));
            });
          },
          asio::use_awaitable, std::move(fn));
    } else {
      return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
          [this](auto handler, F job) {
            auto ex = asio::get_associated_executor(handler);
            submit([job = std::optional<F>(std::move(job)), handler = std::move(handler), ex]() mutable {
              R result = (*job)();
              job.reset();
              asio::post(ex, [result = std::move(result), handler = std::move(handler)]() mutable {
                std::move(handler)(std::move(result));
              });
            });
          },
          asio::use_awaitable, std::move(fn));
    }
  }

  // Takes no more jobs, drops the ones not started and waits for the one running. Call it before
  // the loop that awaits the jobs is destroyed (and not from a job). Idempotent.
  void Stop();

 private:
  using Job = std::move_only_function<void()>;
  void submit(Job job);
  void serve();

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread thread;
};

}  // namespace ondavel::runtime
