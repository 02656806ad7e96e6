// Runs coroutines on a test's io_context on the test thread; every run is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace ondavel::testing {

// Starts the task; its result lands in the returned slot once it finishes.
template <class T>
std::shared_ptr<std::optional<T>> Spawn(asio::io_context& io, asio::awaitable<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    *slot = std::move(value);
  });
  return slot;
}

// Runs the io_context until `done` holds or `limit` has passed; returns `done()`.
template <class Done>
bool RunUntil(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    io.run_one_for(deadline - now);
  }
  return true;
}

// The task's result; throws when it has not finished within `limit`.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto slot = Spawn(io, std::move(task));
  if (!RunUntil(io, [&] { return slot->has_value(); }, limit)) {
    throw std::runtime_error("task did not finish within the limit");
  }
  return std::move(**slot);
}

}  // namespace ondavel::testing
