#include "runtime/off_loop_worker.hpp"

namespace ondavel::runtime {

OffLoopWorker::OffLoopWorker() : thread([this] { serve(); }) {}

OffLoopWorker::~OffLoopWorker() { Stop(); }

void OffLoopWorker::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu);
    stopping = true;
    dropped.swap(jobs);
  }
  wake.notify_one();
  if (thread.joinable()) thread.join();
  // Dropped outside the lock: a job's handler hands its coroutine's unwinding to the loop.
  dropped.clear();
}

void OffLoopWorker::submit(Job job) {
  {
    std::lock_guard lock(mu);
    // A job after the stop is destroyed with its handler, so its caller is never resumed.
    if (stopping) return;
    jobs.push_back(std::move(job));
  }
  wake.notify_one();
}

void OffLoopWorker::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

}  // namespace ondavel::runtime
