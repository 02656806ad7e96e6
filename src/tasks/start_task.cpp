/*
 * Spawns a coroutine with a completion handler that turns its exception into text and hands it to
 * the task's owner.
 */
#include "tasks/start_task.hpp"

#include <asio/co_spawn.hpp>

#include "log/logger.hpp"

namespace ondavel::tasks {

std::string WhatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskOwner::Failed(const char* kind, std::string_view what) const {
  // tell_ goes first because an owner built with it has a null logger_.
  if (tell_) {
    tell_(kind, what);
  } else if (service_) {
    logger_->Fatal("service task failed", {log::String("task", kind), log::Err(std::string(what))});
  } else {
    logger_->Error("client task failed", {log::String("task", kind), log::Err(std::string(what))});
  }
}

void StartTask(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* kind, TaskOwner owner) {
  // owner is copied into the handler, which may run long after StartTask has returned.
  asio::co_spawn(ex, std::move(task), [kind, owner](const std::exception_ptr& failure) {
    if (failure) owner.Failed(kind, WhatOf(failure));
  });
}

}  // namespace ondavel::tasks
