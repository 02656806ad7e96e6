/*
 * Runs a service's life around two hooks: Start keeps the on flag up while serve runs, and Stop
 * clears it and closes the listener. Wait depends on the latch alone, not on serve returning.
 */
#include "forward/forward.hpp"

#include <nlohmann/json.hpp>

namespace ondavel::forward {

std::string ServiceStatus::Json() const {
  nlohmann::ordered_json j;
  j["network"] = Network;
  j["port"] = LocalPort;
  j["on"] = On;
  // Invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ForwarderBase::ForwarderBase(asio::any_io_executor ex, std::string network, int port)
    : network_(std::move(network)), localPort_(std::to_string(port)), wg_(std::move(ex)) {}

asio::awaitable<void> ForwarderBase::Start() {
  if (wg_.Released()) co_return;
  on_ = true;
  co_await serve();
  on_ = false;
}

ServiceStatus ForwarderBase::Status() const { return ServiceStatus{network_, localPort_, on_}; }

void ForwarderBase::Stop() {
  if (!wg_.Release()) return;
  // Cleared before closing, so a loop ended by the close can already see on() false.
  on_ = false;
  closeListener();
}

asio::awaitable<void> ForwarderBase::Wait() { co_await wg_.Wait(); }

}  // namespace ondavel::forward
