// An in-test QMP monitor on the monitor's address: greets, accepts "qmp_capabilities", answers every
// human-monitor command through a replaceable handler and records each command line.
// One client at a time, like QEMU's own monitor. Tests can script misbehaviour: raw greeting or
// capabilities bytes, and raw command replies (events first, oversized lines, silence, hang-ups).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace ondavel::testing {

class FakeMonitor {
 public:
  // Returns the full reply line (without CR LF) for a human-monitor command line.
  using Handler = std::function<std::string(const std::string& commandLine)>;

  // Bytes sent as they are (nothing when empty); `hangUp` closes the connection after them.
  struct Reply {
    std::string bytes;
    bool hangUp = false;
  };
  using RawHandler = std::function<Reply(const std::string& commandLine)>;

  static constexpr int kPort = protocol::kMonitorPort;
  static std::string Greeting();
  // {"return": ""} — what QEMU answers for a rule it made.
  static std::string Ok(const std::string& text = "");

  explicit FakeMonitor(Handler handler = {}, int port = kPort);
  ~FakeMonitor();

  void SetHandler(Handler handler);
  // Replaces the handler while set (an empty function restores it).
  void SetRawHandler(RawHandler handler);
  // Bytes sent in place of the greeting line / the capabilities reply line; empty sends nothing.
  void SetGreeting(std::string bytes);
  void SetCapabilitiesReply(std::string bytes);
  void SetReplyDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

  std::vector<std::string> Commands() const;  // human-monitor command lines, in order
  int Connections() const { return connections_; }
  // Times a client connected while an earlier client's connection was still open.
  int Overlaps() const { return overlaps_; }
  // Every byte clients sent, in order.
  std::string Received() const;
  // Waits (bounded) until `n` command lines have been recorded.
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  void session(int fd);

  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<long> delayMs_{0};
  mutable std::mutex mu_;
  Handler handler_;
  RawHandler rawHandler_;
  std::string greeting_;
  std::string capabilitiesReply_;
  std::string received_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// QEMU's rule table whose rules really hold their host ports, as a FakeMonitor handler: the designed
// rule (tcp::P-VM:P) binds P on every address and is refused while another socket has P; a loopback
// rule (tcp:127.0.0.1:0-VM:P) binds a port the system picks; "info usernet" lists them. Restart
// lets every port go and forgets every rule, as a QEMU that was started again.
class ListeningQemu {
 public:
  ListeningQemu() = default;
  ListeningQemu(const ListeningQemu&) = delete;
  ListeningQemu& operator=(const ListeningQemu&) = delete;
  ~ListeningQemu();

  std::string operator()(const std::string& commandLine);
  void Restart();
  // True when this QEMU holds the host port for the protocol ("tcp" or "udp").
  bool Holds(const std::string& proto, int hostPort) const;

 private:
  struct Rule {
    std::string proto, addr;
    int hostPort, guestPort, fd;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace ondavel::testing
