// The one way to start a task that nobody awaits. asio::detached would swallow the exception that
// ends such a task, which would then be gone without a word; here the failure is told with the
// task's kind and what(). Whose task it is decides what the failure means: a task the service
// cannot do without ends the process, a client's task ends only that client (its sockets close
// with its frame).
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace ondavel::log {
class Logger;
}

namespace ondavel::tasks {

// Whose task it is, and where its failure is told.
class TaskOwner {
 public:
  using Tell = void (*)(std::string_view kind, std::string_view what);

  // The service's own (an accept loop, a receive loop, a signal task, the monitor's reader): one
  // Fatal line "service task failed" on `logger`, which ends the process with status 1.
  static TaskOwner Service(const log::Logger& logger) { return TaskOwner(&logger, true, nullptr); }
  // One client's (its connection, its datagram, its scrape): one Error line "client task failed".
  static TaskOwner Client(const log::Logger& logger) { return TaskOwner(&logger, false, nullptr); }
  // One client's, in a program whose standard output is no log: `tell` says it.
  static TaskOwner Client(Tell tell) { return TaskOwner(nullptr, false, tell); }

  void Failed(const char* kind, std::string_view what) const;

 private:
  TaskOwner(const log::Logger* logger, bool service, Tell tell) : logger_(logger), service_(service), tell_(tell) {}

  const log::Logger* logger_;
  bool service_;
  Tell tell_;
};

// The exception's what(), or "unknown exception" for one that is no std::exception.
std::string WhatOf(const std::exception_ptr& failure);

// Starts `task` on `ex` (at once when called on the executor's thread, up to its first wait, as
// co_spawn does). `kind` must be a string literal: the name the task has in the dump, where it has one.
void StartTask(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* kind, TaskOwner owner);

}  // namespace ondavel::tasks
