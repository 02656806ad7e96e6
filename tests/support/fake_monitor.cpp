/*
 * Plays a scripted QMP server on a loopback port from one background thread, and offers a handler
 * whose forwarding rules occupy real ports. serve() takes a client and stays in session() until
 * that client is done, so a second one waits in the listen queue. session() cuts the input into
 * objects and answers them in order. Test threads swap replies and read the records under mu_,
 * while the counters and the stop flag are atomic. ListeningQemu guards its rules with a lock of
 * its own.
 */
#include "fake_monitor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "loopback_peers.hpp"

namespace ondavel::testing {

namespace {


// Splits a byte stream into top-level JSON objects, as QEMU does (no line feed needed).
struct ObjectSplitter {
  // The state lives across Feed calls, so an object split over several reads is completed by a
  // later one.
  std::string buf;
  int depth = 0;
  bool inString = false, escaped = false;
  std::size_t start = 0;

  // Returns the objects completed by these bytes, in order. Feeding {"a":"}"} yields one object,
  // because the brace inside the string is not counted.
  std::vector<std::string> Feed(const char* data, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      char c = data[i];
      // Bytes between objects, such as CR LF, are dropped here.
      if (depth == 0 && c != '{') continue;
      buf.push_back(c);
      if (inString) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        out.push_back(buf);
        buf.clear();
      }
    }
    return out;
  }
};

}  // namespace

std::string FakeMonitor::Greeting() {
  return R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": "Debian 1:7.2+dfsg-7+deb12u18+b3"}, "capabilities": ["oob"]}})";
}

std::string FakeMonitor::Ok(const std::string& text) {
  return nlohmann::json{{"return", text}}.dump();
}

// The thread starts last, once the socket listens, so a client can connect as soon as the
// constructor returns. Port failures throw before there is a thread to join.
FakeMonitor::FakeMonitor(Handler handler, int port)
    : handler_(std::move(handler)), greeting_(Greeting() + "\r\n"), capabilitiesReply_("{\"return\": {}}\r\n") {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    close(listenFd_);
    throw std::runtime_error("fake monitor cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

// The flag is set first so that both loops leave at their next check. The descriptor is closed
// after the join, because the thread polls it until then.
FakeMonitor::~FakeMonitor() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

void FakeMonitor::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeMonitor::SetRawHandler(RawHandler handler) {
  std::lock_guard lock(mu_);
  rawHandler_ = std::move(handler);
}

void FakeMonitor::SetGreeting(std::string bytes) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(bytes);
}

void FakeMonitor::SetCapabilitiesReply(std::string bytes) {
  std::lock_guard lock(mu_);
  capabilitiesReply_ = std::move(bytes);
}

std::string FakeMonitor::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeMonitor::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

// Counts commands when they are recorded, which is before the handler runs, so the reply may still
// be unsent when this returns true.
bool FakeMonitor::WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Commands().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeMonitor::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit lets the loop look at stopping_ again even when no client comes.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    session(fd);
    close(fd);
  }
}

void FakeMonitor::session(int fd) {
  std::string greeting, capabilities;
  {
    // Copied once per connection, so a new greeting or capabilities reply takes effect with the
    // next client.
    std::lock_guard lock(mu_);
    greeting = greeting_;
    capabilities = capabilitiesReply_;
  }
  if (!SendAll(fd, greeting)) return;
  ObjectSplitter splitter;
  bool overlapSeen = false;
  char buf[4096];
  while (!stopping_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // After an overlap the listening socket is left out: its waiting client stays unaccepted, so
    // it would stay readable and make poll return at once each time. One session therefore adds at
    // most one overlap.
    if (poll(p, overlapSeen ? 1 : 2, 100) <= 0) continue;
    // A client waiting to connect while this one has neither sent anything nor closed: two
    // connections open at once.
    if (!overlapSeen && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      overlapSeen = true;
      ++overlaps_;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    {
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    for (const std::string& text : splitter.Feed(buf, static_cast<std::size_t>(n))) {
      // With exceptions off, bad JSON gives a discarded value that is not an object and so gets
      // the error reply below.
      auto req = nlohmann::json::parse(text, nullptr, false);
      Reply reply;
      if (req.is_object() && req.value("execute", "") == "qmp_capabilities") {
        reply.bytes = capabilities;
      } else if (req.is_object() && req.value("execute", "") == "human-monitor-command") {
        std::string line = req["arguments"].value("command-line", "");
        Handler h;
        RawHandler raw;
        {
          // The handlers are copied and then called without the lock, so they may use the
          // monitor's own accessors, and a slow one does not block the test thread. Unlike the
          // greeting, they are looked up for each command.
          std::lock_guard lock(mu_);
          commands_.push_back(line);
          h = handler_;
          raw = rawHandler_;
        }
        if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        // A raw handler controls the exact bytes, while a plain handler's line gets its CR LF
        // here.
        reply = raw ? raw(line) : Reply{(h ? h(line) : Ok()) + "\r\n"};
      } else {
        reply.bytes = R"({"error": {"class": "GenericError", "desc": "JSON parse error"}})" "\r\n";
      }
      if (!SendAll(fd, reply.bytes) || reply.hangUp) return;
    }
  }
}

}  // namespace ondavel::testing

namespace ondavel::testing {

namespace {

// A socket of the protocol bound at addr:port (0: the system picks), listening when TCP; -1 when
// the port is taken.
int holdPort(const std::string& proto, const std::string& addr, int port) {
  const int fd = socket(AF_INET, (proto == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr == "*" ? "0.0.0.0" : addr.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (proto == "tcp" && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port in use, which turns a request for port 0 into the number the system picked.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

ListeningQemu::~ListeningQemu() { Restart(); }

std::string ListeningQemu::operator()(const std::string& line) {
  std::lock_guard lock(mu_);
  std::smatch m;
  static const std::regex add(R"(hostfwd_add (tcp|udp):(127\.0\.0\.1)?:(\d+)-20\.20\.20\.21:(\d+))");
  if (std::regex_match(line, m, add)) {
    const std::string addr = m[2].matched ? m[2].str() : "*";
    const int fd = holdPort(m[1], addr, std::stoi(m[3]));
    // 12 is the length of "hostfwd_add " with its space, so the message quotes the rule alone.
    if (fd < 0) return FakeMonitor::Ok("Could not set up host forwarding rule '" + line.substr(12) + "'\r\n");
    rules_.push_back({m[1], addr, boundPort(fd), std::stoi(m[4]), fd});
    return FakeMonitor::Ok();
  }
  if (line == "info usernet") {
    std::string text = "Hub -1 (n0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n";
    for (const auto& r : rules_) {
      text += "  " + std::string(r.proto == "tcp" ? "TCP" : "UDP") + "[HOST_FORWARD]  " + std::to_string(r.fd) + "  " +
              r.addr + " " + std::to_string(r.hostPort) + "  20.20.20.21  " + std::to_string(r.guestPort) + "  0  0\r\n";
    }
    return FakeMonitor::Ok(text);
  }
  return FakeMonitor::Ok("unknown command\r\n");
}

void ListeningQemu::Restart() {
  std::lock_guard lock(mu_);
  for (const auto& r : rules_) close(r.fd);
  rules_.clear();
}

// Compares the port really bound, so a rule asked for with port 0 is found under the picked
// number.
bool ListeningQemu::Holds(const std::string& proto, int hostPort) const {
  std::lock_guard lock(mu_);
  for (const auto& r : rules_) {
    if (r.proto == proto && r.hostPort == hostPort) return true;
  }
  return false;
}

}  // namespace ondavel::testing
