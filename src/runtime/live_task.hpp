// Live-task registry: every long-lived task registers itself for the life of its scope, so a
// diagnostics dump can show what each task is, what it waits on right now and since when.
// Kept cheap: registering is a list insert, Waiting() two relaxed stores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ondavel::runtime {

class LiveTask {
 public:
  using Clock = std::chrono::steady_clock;

  // `kind` must be a string literal; `detail` holds addresses and the like.
  explicit LiveTask(const char* kind, std::string detail = {});
  // A detail made only when a dump asks for it, by `describe(subject)`: the many tasks that wait
  // for hours hold no text. `subject` stays as it is while the task lives (or until SetDetail).
  using Describe = std::string (*)(const void* subject);
  LiveTask(const char* kind, Describe describe, const void* subject);
  ~LiveTask();
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;

  // What the task waits on now; `what` must be a string literal.
  void Waiting(const char* what) {
    waiting_.store(what, std::memory_order_relaxed);
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void SetDetail(std::string detail);
  void SetDetail(Describe describe, const void* subject);

 private:
  friend struct LiveTaskList;
  friend std::vector<struct TaskSnapshot> SnapshotTasks();

  std::uint64_t id_;
  const char* kind_;
  std::string detail_;
  Describe describe_ = nullptr;
  const void* subject_ = nullptr;
  Clock::time_point started_;
  std::atomic<const char*> waiting_{"running"};
  std::atomic<Clock::rep> since_;
  LiveTask* prev_ = nullptr;
  LiveTask* next_ = nullptr;
};

struct TaskSnapshot {
  std::uint64_t id;
  std::string kind;
  std::string detail;
  std::string waiting;
  LiveTask::Clock::time_point started;
  LiveTask::Clock::time_point since;
};

// All live tasks, oldest first.
std::vector<TaskSnapshot> SnapshotTasks();

}  // namespace ondavel::runtime
