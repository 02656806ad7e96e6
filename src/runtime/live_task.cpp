/*
 * Keeps the live tasks in a doubly linked list threaded through the LiveTask objects themselves.
 * Constructors append, the destructor unlinks, and SnapshotTasks copies the list out from the
 * head. One mutex guards the links, the id counter and the detail fields; the waiting label and
 * its time are atomics, read here without ordering.
 */
#include "runtime/live_task.hpp"

#include <mutex>

namespace ondavel::runtime {

struct LiveTaskList {
  std::mutex mu;
  LiveTask* head = nullptr;
  LiveTask* tail = nullptr;
  std::uint64_t nextId = 1;

  static LiveTaskList& Get() {
    static LiveTaskList* list = new LiveTaskList;  // never destroyed: tasks may outlive static teardown
    return *list;
  }
};

// The task is listed before its describer is set, so a dump in between shows an empty detail.
LiveTask::LiveTask(const char* kind, Describe describe, const void* subject) : LiveTask(kind) {
  SetDetail(describe, subject);
}

LiveTask::LiveTask(const char* kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), started_(Clock::now()), since_(started_.time_since_epoch().count()) {
  auto& list = LiveTaskList::Get();
  std::lock_guard lock(list.mu);
  id_ = list.nextId++;
  prev_ = list.tail;
  if (list.tail) list.tail->next_ = this; else list.head = this;
  list.tail = this;
}

LiveTask::~LiveTask() {
  auto& list = LiveTaskList::Get();
  std::lock_guard lock(list.mu);
  // A task at either end moves the list's head or tail instead; a sole task leaves both null.
  if (prev_) prev_->next_ = next_; else list.head = next_;
  if (next_) next_->prev_ = prev_; else list.tail = prev_;
}

void LiveTask::SetDetail(std::string detail) {
  auto& list = LiveTaskList::Get();
  std::lock_guard lock(list.mu);
  detail_ = std::move(detail);
  describe_ = nullptr;
}

void LiveTask::SetDetail(Describe describe, const void* subject) {
  auto& list = LiveTaskList::Get();
  std::lock_guard lock(list.mu);
  detail_.clear();
  describe_ = describe;
  subject_ = subject;
}

std::vector<TaskSnapshot> SnapshotTasks() {
  auto& list = LiveTaskList::Get();
  std::vector<TaskSnapshot> out;
  std::lock_guard lock(list.mu);
  for (LiveTask* t = list.head; t; t = t->next_) {
    // The describer runs under the list's lock, so it must not create, destroy or relabel a
    // LiveTask: the mutex is not recursive.
    out.push_back(TaskSnapshot{
        t->id_, t->kind_, t->describe_ ? t->describe_(t->subject_) : t->detail_, t->waiting_.load(std::memory_order_relaxed), t->started_,
        LiveTask::Clock::time_point(LiveTask::Clock::duration(t->since_.load(std::memory_order_relaxed)))});
  }
  return out;
}


}  // namespace ondavel::runtime
