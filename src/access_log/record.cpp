/*
 * Writes one Info line under "access" for an ended connection or flow while an atomic switch is
 * on; the switch starts off. ConnectionEnded and FlowEnded test it before any field is turned into
 * text, then share one writer and differ only in the message.
 */
#include "access_log/record.hpp"

#include <atomic>

#include "log/logger.hpp"

namespace ondavel::access_log {

namespace {

std::atomic<bool> enabled{false};

log::Logger& logger() {
  static log::Logger& l = log::GetLogger("access");
  return l;
}

void write(const char* message, const Record& r) {
  // The cast truncates: 1.9 ms is logged as 1, and anything under a millisecond as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count();
  logger().Info(message, {log::String("client", r.client), log::String("guestPort", std::to_string(r.guestPort)),
                          log::String("target", r.target), log::String("toGuest", std::to_string(r.toGuest)),
                          log::String("toClient", std::to_string(r.toClient)),
                          log::String("durationMs", std::to_string(ms)),
                          log::String("end", std::string(EndingText(r.how)))});
}

}  // namespace

std::string_view EndingText(Ending how) {
  switch (how) {
    case Ending::ClientClosed:
      return "client closed";
    case Ending::GuestClosed:
      return "guest closed";
    case Ending::Reset:
      return "reset";
    case Ending::Refused:
      return "refused";
    case Ending::Timeout:
      return "timeout";
    case Ending::ClosedByService:
      return "closed by service";
  }
  // Reached only by a value that is no enumerator. Without a default label, compilers can warn
  // when a new Ending is missing above.
  return "unknown";
}

void Enable(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void ConnectionEnded(const Record& record) {
  if (Enabled()) write("connection ended", record);
}

void FlowEnded(const Record& record) {
  if (Enabled()) write("flow ended", record);
}

}  // namespace ondavel::access_log
