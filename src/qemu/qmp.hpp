// A short-lived connection to QEMU's QMP monitor that runs human-monitor commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "qemu/monitor.hpp"
#include "runtime/async_mutex.hpp"

namespace ondavel::qemu {

inline constexpr std::chrono::seconds kConnectTimeout{3};
// Bound on the greeting, the capabilities reply and each command's response: a hung monitor must
// not hold the monitor lock forever.
inline constexpr std::chrono::seconds kResponseTimeout{10};

struct HMPExecuteRequest {
  struct Arguments {
    std::string CmdLine;
  };
  std::string Execute;
  Arguments Argument;

  // Compact JSON, keys in this order: {"execute":...,"arguments":{"command-line":...}}.
  // Fails on text that is not valid UTF-8.
  runtime::Result<std::string> Marshal() const;
};

struct HMPExecuteResult {
  std::string ID;
  std::string Return;

  // Decodes one response; `id` and `return` must be strings when present.
  static runtime::Result<HMPExecuteResult> Unmarshal(const nlohmann::json& response);
};

struct QmpConnection;

// The networks a monitor address may be given for. QMP needs a stream, so a Udp monitor is never
// reached: Connect refuses it.
enum class QmpNetwork { Tcp, Udp, Unix };

std::string_view Name(QmpNetwork network);

class SocketQmp final : public Monitor {
 public:
  SocketQmp(asio::any_io_executor ex, QmpNetwork network, std::string address,
            std::chrono::milliseconds responseTimeout);
  ~SocketQmp() override;
  SocketQmp(const SocketQmp&) = delete;
  SocketQmp& operator=(const SocketQmp&) = delete;

  // Takes the monitor lock and keeps it when the connection and handshake succeed.
  asio::awaitable<runtime::MaybeError> Connect() override;
  // Closes the connection, waits for its reader to end, then releases the monitor lock.
  asio::awaitable<runtime::MaybeError> Disconnect() override;
  asio::awaitable<runtime::Result<std::string>> Execute(std::string command, std::vector<std::string> args) override;

 private:
  asio::awaitable<runtime::Result<std::shared_ptr<QmpConnection>>> open();

  asio::any_io_executor ex;
  QmpNetwork network;
  std::string address;
  std::chrono::milliseconds responseTimeout;
  std::shared_ptr<QmpConnection> connection;
  runtime::AsyncMutex mu;
};

// network "tcp", "udp" or "unix"; address "host:port" or a socket path. Only stream networks can
// carry QMP, so Connect refuses "udp".
runtime::Result<std::unique_ptr<SocketQmp>> NewSocketQmp(asio::any_io_executor ex, std::string network,
                                                         std::string address,
                                                         std::chrono::milliseconds responseTimeout = kResponseTimeout);

}  // namespace ondavel::qemu
