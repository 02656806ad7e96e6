// The common face of the TCP and UDP forwarding services.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lease/lease.hpp"
#include "runtime/latch.hpp"

namespace ondavel::forward {

struct ServiceStatus {
  std::string Network;
  std::string LocalPort;
  bool On = false;

  // Compact JSON: {"network":"tcp","port":"P","on":true}
  std::string Json() const;
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;

  // Runs the receive loop in the calling task until it ends; returns at once after Stop.
  virtual asio::awaitable<void> Start() = 0;
  virtual ServiceStatus Status() const = 0;
  // Final and idempotent: releases the stop latch and closes the listening socket.
  virtual void Stop() = 0;
  // Waits until Stop has been called, whether or not Start has begun.
  virtual asio::awaitable<void> Wait() = 0;
};

// The on flag, the stop latch and the order of Start/Stop/Wait, shared by both services.
class ForwarderBase : public Forwarder {
 public:
  asio::awaitable<void> Start() final;
  ServiceStatus Status() const final;
  void Stop() final;
  asio::awaitable<void> Wait() final;

 protected:
  ForwarderBase(asio::any_io_executor ex, std::string network, int port);

  // The receive loop; returns when it ends for any reason.
  virtual asio::awaitable<void> serve() = 0;
  // Called once, by the first Stop, after the on flag is cleared.
  virtual void closeListener() = 0;

  bool on() const { return on_; }
  const std::string& localPort() const { return localPort_; }

 private:
  std::string network_;
  std::string localPort_;
  std::atomic<bool> on_{false};
  runtime::Latch wg_;
};

}  // namespace ondavel::forward
