/*
 * Renders the process-wide counters and a snapshot of the live tasks as plain text, one item to a
 * line. The counters are loaded one after another and the tasks copied separately, so figures
 * taken under load need not agree exactly.
 */
#include "diag/task_report.hpp"

#include <cstdio>

#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::diag {

namespace {

// Goes through a double so that fractions survive: 1500 ms gives "1.500s".
std::string Seconds(runtime::LiveTask::Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

std::string TaskReport() {
  auto& c = runtime::GlobalCounters();
  auto tasks = runtime::SnapshotTasks();
  // One reading serves all tasks, taken after the snapshot: taken before it, a task started in
  // between would show a negative age.
  auto now = runtime::LiveTask::Clock::now();
  std::string out;
  out.append("live tcp relays: ").append(std::to_string(c.tcpRelays.load())).append("\n");
  out.append("live udp flows: ").append(std::to_string(c.udpFlows.load())).append("\n");
  out.append("dropped datagrams: ").append(std::to_string(c.droppedDatagrams.load())).append("\n");
  out.append("clients closed over the header wait cap: ")
      .append(std::to_string(c.clientsOverWaitingCap.load()))
      .append("\n");
  out.append("clients refused over the live cap: ").append(std::to_string(c.clientsOverLiveCap.load())).append("\n");
  out.append("datagrams from or to qemu's own forward sockets: ")
      .append(std::to_string(c.ruleSocketDatagrams.load()))
      .append("\n");
  out.append("truncated datagrams dropped: ").append(std::to_string(c.truncatedDatagrams.load())).append("\n");
  out.append("live tasks: ").append(std::to_string(tasks.size())).append("\n");
  for (const auto& t : tasks) {
    out.append("task ").append(std::to_string(t.id)).append(": ").append(t.kind);
    // The brackets appear only for a task with a detail.
    if (!t.detail.empty()) out.append(" [").append(t.detail).append("]");
    out.append(" waiting on ").append(t.waiting).append(" for ").append(Seconds(now - t.since));
    out.append(", alive ").append(Seconds(now - t.started)).append("\n");
  }
  return out;
}

}  // namespace ondavel::diag
