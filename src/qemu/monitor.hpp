// What the host-forward registry needs of a QEMU monitor: a session of human-monitor commands.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/error.hpp"

namespace ondavel::qemu {

// Use: Connect, any number of Execute, Disconnect. Sessions of different tasks take turns: Connect
// waits while another session is open.
class Monitor {
 public:
  virtual ~Monitor() = default;

  virtual asio::awaitable<runtime::MaybeError> Connect() = 0;
  virtual asio::awaitable<runtime::MaybeError> Disconnect() = 0;
  // Runs the command line "command arg1 arg2 ..." and returns what the monitor printed.
  virtual asio::awaitable<runtime::Result<std::string>> Execute(std::string command, std::vector<std::string> args) = 0;
};

}  // namespace ondavel::qemu
