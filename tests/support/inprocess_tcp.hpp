// In-process TCP testing: an io_context on a thread of its own, loopback clients with bounded
// waits, socket pairs, an echo server on the loop, and a poll loop that moves data both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

namespace ondavel::testing {

using namespace std::chrono_literals;

class IoThread {
 public:
  IoThread();
  ~IoThread();  // Stop()
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs `fn` on the loop thread and waits for it; false when it did not finish in time.
  bool Run(const std::function<void()>& fn, std::chrono::milliseconds timeout = 5s);

  template <class T>
  std::future<T> Spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Stops the loop and joins its thread; what is still pending is destroyed with the context.
  void Stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds timeout = 5s) {
  return f.valid() && f.wait_for(timeout) == std::future_status::ready;
}

// Reads until the peer ends the stream (end of file or reset) or the time is up.
struct StreamEnd {
  std::string data;
  bool closed = false;  // false: still open when the time ran out
  int error = 0;        // errno of the failed read that ended it, 0 for end of file
};

// A blocking loopback client whose every wait is bounded by poll.
class TcpClient {
 public:
  TcpClient();  // an unconnected socket
  ~TcpClient();
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&&) = delete;

  // Connects to 127.0.0.1:port; returns 0 or the errno of the failure.
  int Connect(int port);
  static TcpClient To(int port);  // fails the test when the connect fails

  int Fd() const { return fd_; }
  std::uint16_t LocalPort() const;
  bool Send(std::string_view bytes);
  std::optional<std::string> ReadExactly(std::size_t n, std::chrono::milliseconds timeout = 5s);
  StreamEnd ReadToEnd(std::chrono::milliseconds timeout = 5s);
  void ShutdownWrite();
  void Close();
  void Reset();  // close with an RST instead of a FIN

 private:
  int fd_ = -1;
};

// Both ends of one loopback connection: `test` for the test, `relay` for the code under test.
struct SocketPair {
  TcpClient test;
  asio::ip::tcp::socket relay;
};
SocketPair MakeSocketPair(asio::io_context& io);

// Echoes every connection it accepts on 127.0.0.1:port, on the loop of `ex`. A silent one closes
// each connection at once without a byte, as QEMU does when the guest refuses the port.
class EchoServer {
 public:
  EchoServer(asio::any_io_executor ex, int port, bool silent = false);
  int Accepted() const { return state_->accepted; }

 private:
  struct State {
    std::atomic<int> accepted{0};
  };
  std::shared_ptr<State> state_;
};

// One connection's part in an exchange: send `out`, receive `expectIn` bytes into `in`.
struct Transfer {
  Transfer(int fd, std::string out, std::size_t expectIn) : fd(fd), out(std::move(out)), expectIn(expectIn) {}
  int fd;
  std::string out;
  std::size_t expectIn;
  std::string in;
  std::size_t sent = 0;
};
// Moves all transfers at once in one poll loop (so nothing blocks on a full window); true when every
// transfer sent and received all its bytes before the time ran out. Sets the sockets non-blocking.
bool RunTransfers(std::span<Transfer> transfers, std::chrono::milliseconds timeout = 20s);

std::string RandomBytes(std::size_t n, unsigned seed);

// Checks `done` every few milliseconds until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

// Descriptors this process holds now.
int OpenDescriptors();
// Waits until the process holds at most `n` descriptors.
bool WaitForDescriptors(int n, std::chrono::milliseconds timeout = 5s);

}  // namespace ondavel::testing
