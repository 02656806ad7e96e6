#include "metrics/timed_monitor.hpp"

namespace ondavel::metrics {

namespace {

class TimedMonitor final : public qemu::Monitor {
 public:
  TimedMonitor(std::unique_ptr<qemu::Monitor> inner, MonitorStats& stats) : inner_(std::move(inner)), stats_(stats) {}

  asio::awaitable<runtime::MaybeError> Connect() override { return inner_->Connect(); }
  asio::awaitable<runtime::MaybeError> Disconnect() override { return inner_->Disconnect(); }

  asio::awaitable<runtime::Result<std::string>> Execute(std::string command, std::vector<std::string> args) override {
    const auto began = std::chrono::steady_clock::now();
    // Named, not a temporary: GCC 12 can destroy a co_await temporary of this type twice.
    runtime::Result<std::string> printed = co_await inner_->Execute(command, std::move(args));
    stats_.RoundTrip(std::chrono::steady_clock::now() - began);
    // QEMU prints nothing for a rule it made; "... removed" (or "... not found") for a removal.
    if (printed && command == "hostfwd_add" && printed->empty()) {
      stats_.rulesMade.fetch_add(1, std::memory_order_relaxed);
    }
    if (printed && command == "hostfwd_remove" && printed->find("not found") == std::string::npos) {
      stats_.rulesRemoved.fetch_add(1, std::memory_order_relaxed);
    }
    co_return printed;
  }

 private:
  std::unique_ptr<qemu::Monitor> inner_;
  MonitorStats& stats_;
};

}  // namespace

std::unique_ptr<qemu::Monitor> Timed(std::unique_ptr<qemu::Monitor> inner, MonitorStats& stats) {
  return std::make_unique<TimedMonitor>(std::move(inner), stats);
}

}  // namespace ondavel::metrics
