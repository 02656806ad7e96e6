// Load generator of the relay benchmark, and the programs it talks to:
//   loadgen serve                 targets (TCP echo/sink/source, UDP echo) and a fake QMP monitor
//   loadgen client SYSTEM ... [SCENARIO...]  runs the named scenarios (bulk, bulk-up, bulk-down,
//                                 connections, ping-pong, idle, udp, new-port; none: every one)
//                                 through one relay, prints RESULT lines
//   loadgen table FILE            prints the RESULT lines of a run as a table with ratios
// Every loop is bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol.hpp"

// Measures relays from outside by pushing TCP and UDP traffic through them and watching their
// processes. The serving side answers all targets from one epoll thread and gives each monitor
// connection its own thread; it has to be up before a client starts. Most client scenarios warm
// the relay up, call Meter::Start, drive traffic until a time or count limit, call Meter::Stop and
// divide the figures by the work done. They print through result(), and table() later reads those
// lines back, so system names, scenario names and keys are the contract between the two halves.
extern char** environ;

namespace {

constexpr int kTargetPort = 40001;      // echo, sink or source by the first byte; UDP echo
// serve() listens on this whole range and newPort() walks it, so with 20 ports both use 41000 to
// 41019.
constexpr int kNewPortBase = 41000;     // echo ports used once each by the new-port scenario
constexpr int kNewPorts = 20;
using ondavel::protocol::EncodeHeader;
constexpr int kMonitorPort = ondavel::protocol::kMonitorPort;
constexpr double kMiB = 1048576.0;

// Seconds on the steady clock, which does not jump when the wall clock is set. The starting point
// is arbitrary, so use just the difference of two calls.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Prints the errno of the moment, so call it directly after the system call that failed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Takes the port in host byte order and converts it here. The address has to be dotted IPv4 text,
// since inet_pton resolves no host names.
sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Opens a blocking connection to a loopback port. Returns -1 on any failure, with nothing left
// open; otherwise the caller owns the descriptor.
int tcpConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Small messages go out at once instead of waiting for earlier data to be acknowledged, which
  // would distort the latency figures.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};  // a stuck relay fails the scenario instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect because on Linux the send timeout also bounds the connect itself.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto a = v4("127.0.0.1", port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Repeats send until all n bytes are taken, as one call may accept fewer. False covers errors and
// the send timeout alike, and part of the data may already be on its way by then.
bool writeAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // A peer that has closed yields an error return here rather than a SIGPIPE.
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waits for exactly n bytes, however they are split up on arrival. An early end of stream, an
// error or the receive timeout gives false, with the buffer possibly part filled.
bool readAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Returns a listening loopback socket or ends the process, so callers need no check of their own.
int listenTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind again while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = v4("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind " + std::to_string(port));
  if (listen(fd, 4096) != 0) die("listen");
  return fd;
}

// ---------------------------------------------------------------------------------------------
// serve: targets and fake monitor

enum class Mode { Unknown, Echo, Sink, Source };
// State of one accepted target connection. The first received byte fixes the mode for the rest of
// its life. Only an echo fills pending, and while it holds bytes the socket is watched for writing
// alone.
struct Conn {
  Mode mode = Mode::Unknown;
  std::string pending;  // echo bytes the socket did not take yet
};

// QMP as the service expects it: greeting, then one reply per command object (objects are split
// by their braces: the client need not end them with a newline).
void monitorSession(int fd) {
  static const char greeting[] =
      "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 0, \"minor\": 2, \"major\": 7}, \"package\": \"\"}, "
      "\"capabilities\": []}}\r\n";
  // The minus one keeps the string's terminating zero off the wire. The comma expression closes
  // the descriptor and still returns void.
  if (!writeAll(fd, greeting, sizeof greeting - 1)) return close(fd), void();
  std::string object;
  // Depth, string state and collected text live outside the receive loop, so a command cut in two
  // by the stream is still recognised as one object.
  int depth = 0;
  bool inString = false, escaped = false;
  char chunk[4096];
  // The limit is tested between reads, so the objects of the chunk in hand are still answered when
  // it is reached.
  for (int objects = 0; objects < 10000;) {
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      const char c = chunk[i];
      // Collects everything after the opening brace, including nested braces and string contents.
      // The outermost brace arrives at depth 0 and is added further down instead.
      if (depth > 0) object.push_back(c);
      if (inString) {
        // The character after a backslash is passed over, so an escaped quote does not end the
        // string. Braces inside strings never reach the depth count.
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') {
        // A quote between objects opens no string; otherwise stray text there could swallow the
        // next command.
        inString = depth > 0;
      } else if (c == '{') {
        // Just the outermost brace starts a new text. For {"a":{}} the depth runs 1, 2, 1, 0,
        // which makes one object and one reply. A closing brace at depth 0 is ignored.
        if (depth++ == 0) object = "{";
      } else if (c == '}' && depth > 0 && --depth == 0) {
        ++objects;
        // A monitor under load (LOADGEN_MONITOR_DELAY_MS) answers each command late.
        static const long delayMs = std::getenv("LOADGEN_MONITOR_DELAY_MS") ? std::atol(std::getenv("LOADGEN_MONITOR_DELAY_MS")) : 0;
        // The capabilities handshake is answered without the delay, so a session pays it per real
        // command. The environment is read once, at the first complete object, and holds for all
        // later sessions.
        if (delayMs > 0 && object.find("qmp_capabilities") == std::string::npos) usleep(static_cast<useconds_t>(delayMs) * 1000);
        const char* reply =
            object.find("qmp_capabilities") != std::string::npos ? "{\"return\": {}}\r\n" : "{\"return\": \"\"}\r\n";
        // The handshake gets an empty object and any other command an empty string as its return
        // value; the command is not looked at beyond that.
        if (!writeAll(fd, reply, std::strlen(reply))) return close(fd), void();
      }
    }
  }
  close(fd);
}

// Accepts monitor connections for the life of the process, each served on its own thread so that a
// delayed reply holds up no other session.
void monitorLoop(int lfd) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ten seconds of silence make recv fail, which ends the session and its thread.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // From here on the session owns the descriptor and closes it on each of its ways out.
    std::thread(monitorSession, fd).detach();
  }
}

// Opens every listener first and then runs the event loop, which has no exit. Except for the
// monitor, all sockets are handled on this one thread, so the connection map and the buffers need
// no lock and no socket here may block.
int serve() {
  signal(SIGPIPE, SIG_IGN);
  int monitor = listenTcp(kMonitorPort);
  std::thread(monitorLoop, monitor).detach();

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> listeners{listenTcp(kTargetPort)};
  for (int i = 0; i < kNewPorts; ++i) listeners.push_back(listenTcp(kNewPortBase + i));
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto ua = v4("127.0.0.1", kTargetPort);
  if (bind(udp, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) die("bind udp");
  // Asks for 4 MiB so that bursts of datagrams can queue while the loop is busy with TCP. The
  // kernel may grant less.
  int big = 4 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto add = [&](int fd, uint32_t ev) {
    epoll_event e{ev, {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  };
  // Replaces the whole event mask, so a caller has to name each event it still wants.
  auto mod = [&](int fd, uint32_t ev) {
    epoll_event e{ev, {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
  };
  for (int l : listeners) {
    // The accept loop below runs until accept4 fails. On a blocking listener that last call would
    // stop the whole server.
    fcntl(l, F_SETFL, O_NONBLOCK);
    add(l, EPOLLIN);
  }
  add(udp, EPOLLIN);
  std::unordered_map<int, Conn> conns;
  // Static because 256 KiB is much for a stack. One buffer serves all connections since its
  // contents are used up before the next event is handled.
  static char buf[256 * 1024];
  static char source[64 * 1024];
  std::memset(source, 'd', sizeof source);
  // Printed once all ports are bound. The flush matters when stdout is a pipe or a file, where the
  // line would otherwise stay in the buffer.
  std::printf("serving\n");
  std::fflush(stdout);
  epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      const uint32_t ev = evs[i].events;
      if (std::find(listeners.begin(), listeners.end(), fd) != listeners.end()) {
        for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Assigning a new Conn clears whatever state an earlier connection with the same
          // descriptor number might have had.
          conns[c] = Conn{};
          add(c, EPOLLIN);
        }
        continue;
      }
      if (fd == udp) {
        // At most 256 datagrams per event, so heavy UDP traffic cannot starve the TCP connections.
        // epoll is level-triggered here and reports the rest again.
        for (int k = 0; k < 256; ++k) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          ssize_t r = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (r < 0) break;
          sendto(udp, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      bool dead = false;
      // Hang-ups and errors also go through recv, which then returns 0 or the error and marks the
      // connection dead.
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          dead = true;
        } else if (r > 0) {
          if (c.mode == Mode::Unknown) {
            // The deciding byte is not consumed: an echo sends it back with the rest, and a sink
            // counts it as data. Clients that want an echo start with 'e'.
            c.mode = buf[0] == 'S' ? Mode::Sink : buf[0] == 'D' ? Mode::Source : Mode::Echo;
            // A source keeps EPOLLIN as well, as that is how the client's close is noticed.
            if (c.mode == Mode::Source) mod(fd, EPOLLIN | EPOLLOUT);
          }
          // A sink answers its stream's last byte 'Z', so the sender knows everything has passed.
          if (c.mode == Mode::Sink && buf[r - 1] == 'Z') send(fd, "Z", 1, MSG_NOSIGNAL);
          if (c.mode == Mode::Echo) {
            // When older bytes are still pending nothing is sent directly, so the new ones queue
            // behind them and the order holds. If 60 of 100 bytes are taken, the other 40 go to
            // pending.
            ssize_t w = c.pending.empty() ? send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) : 0;
            // A failed send counts as nothing sent and all bytes are kept. A real error shows up
            // again when the pending data is written.
            if (w < 0) w = 0;
            if (w < r) {
              c.pending.append(buf + w, static_cast<size_t>(r - w));
              mod(fd, EPOLLOUT);  // stop reading until the echo is out
            }
          }
        }
      }
      if (!dead && (ev & EPOLLOUT)) {
        if (c.mode == Mode::Source) {
          // Caps one turn at 64 sends of 64 KiB, 4 MiB in all, so a fast reader does not keep the
          // loop to itself. A partial send needs no bookkeeping because every source byte is the
          // same.
          for (int k = 0; k < 64; ++k) {
            ssize_t w = send(fd, source, sizeof source, MSG_NOSIGNAL);
            if (w < 0) {
              // EAGAIN just means the socket buffer is full; the next EPOLLOUT carries on.
              dead = errno != EAGAIN;
              break;
            }
          }
        } else if (!c.pending.empty()) {
          ssize_t w = send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) dead = true;
          if (w > 0) c.pending.erase(0, static_cast<size_t>(w));
          // Reading resumes once the backlog is gone. Until then the sender is held back by TCP
          // itself, which bounds pending to one received chunk.
          if (c.pending.empty()) mod(fd, EPOLLIN);
        }
      }
      if (dead) {
        // Left to the end because c refers into the map entry erased here. Closing the descriptor
        // also takes it out of the epoll set.
        close(fd);
        conns.erase(it);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// relay process figures

struct ProcFigures {
  // These count from process start, so a window is the difference of two readings; the memory
  // figures are momentary.
  long faults = 0;     // minor + major, whole process tree
  double cpuSec = 0;   // user + system
  long pssKb = 0;
  long rssKb = 0;
};

// The fields of /proc/PID/stat after the command name (the first is the state); empty when gone.
std::vector<std::string> statFields(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  std::vector<std::string> v;
  auto close = s.rfind(')');
  if (close == std::string::npos) return v;
  // The command name may itself contain spaces or parentheses, hence the cut at the last ')'. From
  // "42 (a b) S 7 ..." this yields S as v[0] and the parent pid 7 as v[1].
  std::istringstream rest(s.substr(close + 2));
  for (std::string x; rest >> x;) v.push_back(x);
  return v;
}

// Lists the root and all its descendants from one pass over /proc. The root is included even if it
// is gone, and processes started during the scan may be missed.
std::vector<int> processTree(int root) {
  std::vector<int> tree{root};
  std::multimap<int, int> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Entries that are not process directories convert to 0 and are skipped.
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto v = statFields(pid);
      // A process that ended since readdir gives no fields and is left out.
      if (v.size() > 1) children.emplace(std::stoi(v[1]), pid);
    }
    closedir(d);
  }
  // Goes by index because the vector grows while it is walked, which would invalidate iterators.
  // With 11 and 12 under 10 and 13 under 11, the result is 10, 11, 12, 13.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [a, b] = children.equal_range(tree[i]);
    for (auto it = a; it != b; ++it) tree.push_back(it->second);
  }
  return tree;
}

// Sums the figures over the whole process tree. Processes that vanish meanwhile add nothing, and
// neither does an smaps_rollup that cannot be read.
ProcFigures procFigures(int root) {
  ProcFigures f;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int pid : processTree(root)) {
    auto v = statFields(pid);
    // fields after the name, from 3: state ppid ... minflt(10) cminflt majflt(12) cmajflt utime(14) stime(15)
    if (v.size() > 13) {
      // The index is the documented field number minus 3, as v starts at field 3: minflt 10 is
      // v[7] and utime 14 is v[11]. Times are in clock ticks, so 250 ticks at 100 per second are
      // 2.5 s.
      f.faults += std::stol(v[7]) + std::stol(v[9]);
      f.cpuSec += (std::stod(v[11]) + std::stod(v[12])) / tick;
    }
    std::ifstream sm("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(sm, line);) {
      // Pss divides a shared page among the processes mapping it, so the sum over a forking
      // relay's tree does not count it repeatedly. Rss counts it in full for each process.
      if (line.rfind("Pss:", 0) == 0) f.pssKb += std::stol(line.substr(4));
      if (line.rfind("Rss:", 0) == 0) f.rssKb += std::stol(line.substr(4));
    }
  }
  return f;
}

// `perf stat` attached to the relay for one measured window; /proc figures as fallback.
class Meter {
 public:
  // Starts perf and leaves its counters off; call Start and then Stop once each. Without a pid
  // nothing is measured and the figures stay NaN. If perf cannot be set up, perf_ stays 0 and
  // faults and CPU come from /proc.
  explicit Meter(int pid) : pid_(pid) {
    if (pid_ <= 0) return;
    // The client's own pid in the name keeps simultaneous clients from sharing an output file.
    file_ = "/tmp/loadgen-perf-" + std::to_string(getpid()) + ".csv";
    // The whole tree: a forking relay already has a child per open connection; later children
    // inherit the counters.
    std::string p;
    for (int pid : processTree(pid_)) p += (p.empty() ? "" : ",") + std::to_string(pid);
    // Events start disabled; "enable" and "disable" on the control pipe are acknowledged once done,
    // so the counted window is exactly the measured one.
    int ctl[2], ack[2];
    if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipe ends are close-on-exec, and the copies made by dup2 are not. So perf receives just
    // descriptors 10 and 11, the numbers named in its --control argument.
    posix_spawn_file_actions_adddup2(&fa, ctl[0], 10);
    posix_spawn_file_actions_adddup2(&fa, ack[1], 11);
    // Its "Events enabled" notes and its complaints, shown only when it counted nothing.
    posix_spawn_file_actions_addopen(&fa, 2, (file_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // "-x," selects the comma-separated output that Stop() splits, and "-D -1" is what leaves the
    // events off at the start.
    const char* argv[] = {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,page-faults,task-clock", "-p",
                          p.c_str(), "-o", file_.c_str(), "-D", "-1", "--control", "fd:10,11", nullptr};
    if (posix_spawnp(&perf_, "perf", &fa, nullptr, const_cast<char**>(argv), environ) != 0) perf_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // With the child's ends closed here, a perf that exits shows up as end of file on the
    // acknowledgement pipe instead of a wait for the full timeout.
    close(ctl[0]);
    close(ack[1]);
    ctl_ = ctl[1];
    ack_ = ack[0];
  }

  // Starts the counted window; the scenario's warm-up runs between construction and here.
  void Start() {
    if (pid_ <= 0) return;
    // Read before the counters are enabled, so the time spent walking /proc lies outside perf's
    // window.
    before_ = procFigures(pid_);
    // The acknowledgement also shows that perf has attached. Without one it is stopped and reaped,
    // and perf_ = 0 sends Stop() to the /proc figures.
    if (perf_ > 0 && !command("enable\n")) {
      kill(perf_, SIGINT);
      waitpid(perf_, nullptr, 0);
      perf_ = 0;
    }
  }
  ~Meter() {
    if (ctl_ >= 0) close(ctl_);
    if (ack_ >= 0) close(ack_);
  }

  // NaN means not measured. It passes through the callers' divisions and is printed as "nan", so a
  // missing figure cannot pass for zero.
  struct Figures {
    double syscalls = NAN, faults = NAN, cpuSec = NAN;
  };

  // Closes the window first, then collects the results. Each figure falls back to /proc separately
  // if perf did not deliver it; system calls have no such fallback.
  Figures Stop() {
    Figures f;
    if (pid_ <= 0) return f;
    if (perf_ > 0) command("disable\n");
    ProcFigures after = procFigures(pid_);
    if (perf_ > 0) {
      // On SIGINT perf stat writes its totals and exits. The wait has to come before the file is
      // opened, or it could still be incomplete.
      kill(perf_, SIGINT);
      int status;
      waitpid(perf_, &status, 0);
      std::ifstream in(file_);
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cols;
        std::istringstream ls(line);
        for (std::string c; std::getline(ls, c, ',');) cols.push_back(c);
        // A row reads value, unit, event. Comment lines, blank lines and values such as <not
        // counted> are passed over, which leaves their figures NaN.
        if (cols.size() < 3 || cols[0].empty() || cols[0][0] == '<') continue;
        double v = std::atof(cols[0].c_str());
        if (cols[2].find("sys_enter") != std::string::npos) f.syscalls = v;
        if (cols[2] == "page-faults") f.faults = v;
        // perf reports task-clock in milliseconds, so 1500 becomes 1.5 s.
        if (cols[2] == "task-clock") f.cpuSec = v / 1000.0;
      }
      if (std::isnan(f.syscalls)) {
        std::ifstream err(file_ + ".err");
        for (std::string line; std::getline(err, line);) {
          if (line.rfind("Events ", 0) != 0) std::fprintf(stderr, "loadgen: perf: %s\n", line.c_str());
        }
      }
      unlink(file_.c_str());
      unlink((file_ + ".err").c_str());
    }
    if (std::isnan(f.faults)) f.faults = static_cast<double>(after.faults - before_.faults);
    if (std::isnan(f.cpuSec)) f.cpuSec = after.cpuSec - before_.cpuSec;
    return f;
  }

 private:
  // Sends one control command and waits up to ten seconds for its acknowledgement. A timeout, or
  // end of file because perf has gone, gives false.
  bool command(const char* what) {
    if (write(ctl_, what, std::strlen(what)) < 0) return false;
    pollfd p{ack_, POLLIN, 0};
    char reply[16];
    return poll(&p, 1, 10000) == 1 && read(ack_, reply, sizeof reply) > 0;
  }

  int pid_;
  // 0 stands for no perf running; Start() and Stop() test it before they signal or wait.
  pid_t perf_ = 0;
  int ctl_ = -1, ack_ = -1;
  std::string file_;
  ProcFigures before_;
};

// ---------------------------------------------------------------------------------------------
// client scenarios

struct Options {
  std::string system;
  int port = ondavel::protocol::kServicePort;  // where TCP clients connect
  bool header = false;  // send the two-byte guest port first
  int pid = 0;          // relay process measured for TCP; 0: none
  int udpPid = 0;       // relay process measured for UDP; -1: the system has no UDP relay
  int udpPort = ondavel::protocol::kServicePort;
  // UDP clients of the service sit in another namespace (a local sender at a rule's port would be
  // taken for QEMU's own socket): its path, the client's address there and the relay's address.
  std::string udpNetns;
  std::string udpSelf = "127.0.0.1";
  std::string udpTo = "127.0.0.1";
  // Length of the measured window. The udp scenario uses three quarters of it per case, while idle
  // and new-port are bounded by counts and ignore it.
  double seconds = 2.0;
};

// Turns NaN and infinity into "nan", the one value table() discards. A division by zero work thus
// ends as a dash in the table.
std::string fmt(double v, int prec = 1) {
  if (std::isnan(v) || std::isinf(v)) return "nan";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

// Keys and values must not contain blanks, since table() splits the line at whitespace and each
// piece at its first '='.
void result(const Options& o, const char* scenario, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::printf("RESULT system=%s scenario=%s", o.system.c_str(), scenario);
  for (auto& [k, v] : kv) std::printf(" %s=%s", k.c_str(), v.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// Connects through the relay and names the target when the relay expects it.
int openTo(const Options& o, int target) {
  int fd = tcpConnect(o.port);
  // Without the header the target is not passed on at all, and the relay goes wherever it was set
  // up to go.
  if (fd >= 0 && o.header) {
    const auto h = EncodeHeader(static_cast<std::uint16_t>(target));
    if (!writeAll(fd, h.data(), h.size())) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Streams in one direction over a single connection for o.seconds or 8 GiB, whichever comes first.
// Any failure turns the result into an error line without figures.
void bulk(const Options& o, bool up) {
  const char* name = up ? "bulk-up" : "bulk-down";
  int fd = openTo(o, kTargetPort);
  if (fd < 0) return result(o, name, {{"error", "connect"}});
  static char buf[256 * 1024];
  std::memset(buf, 'x', sizeof buf);
  // The first byte picks sink or source at the target. The filler 'x' matters for the sink: a
  // chunk ending in 'Z' would make it answer before the end.
  buf[0] = up ? 'S' : 'D';
  if (!writeAll(fd, buf, up ? sizeof buf : 1)) return close(fd), result(o, name, {{"error", "write"}});
  // Warm-up: 16 MiB before the measured window.
  const size_t warm = 16u << 20, limit = 8ull << 30;
  size_t moved = 0;
  bool ok = true;
  auto step = [&]() {
    ssize_t r = up ? send(fd, buf, sizeof buf, MSG_NOSIGNAL) : recv(fd, buf, sizeof buf, 0);
    // Clears ok and returns false in one go, so a loop around step() ends and the failure is still
    // known afterwards.
    if (r <= 0) return ok = false;
    moved += static_cast<size_t>(r);
    return true;
  };
  // The meter attaches once bytes flow, when a forking relay has its child for this connection.
  while (moved < warm && step()) {  // more than the socket buffers hold: the relay is reading
  }
  Meter meter(o.pid);
  // A further 16 MiB after attaching, up to 32 MiB in total, so that the pause for starting perf
  // is over before the window opens.
  while (moved < 2 * warm && step()) {
  }
  meter.Start();
  moved = 0;
  const double t0 = now();
  // The clock is read once per 16 calls, at most 4 MiB apart, to keep the generator's own cost
  // low.
  while (ok && moved < limit && now() - t0 < o.seconds) {
    for (int i = 0; i < 16 && step(); ++i) {
    }
  }
  if (up && ok) {
    // Done when the sink has read everything, the last byte included.
    char end = 'Z';
    // Upwards, moved counts what the local socket accepted, some of which may still sit in
    // buffers. Waiting for the sink's answer before dt is taken puts the delivery of those bytes
    // into the time.
    ok = writeAll(fd, &end, 1) && readAll(fd, &end, 1) && end == 'Z';
  }
  const double dt = now() - t0;
  auto m = meter.Stop();
  close(fd);
  if (!ok) return result(o, name, {{"error", "stream-ended"}});
  // Rates are per MiB and CPU time is per 1024 of them: 4096 MiB in 2 s give 2048, and 1 s of CPU
  // over them gives 0.250.
  const double mib = static_cast<double>(moved) / kMiB;
  result(o, name,
         {{"mbps", fmt(mib / dt)}, {"cpu_s_per_gb", fmt(m.cpuSec / (mib / 1024.0), 3)},
          {"sys_per_mb", fmt(m.syscalls / mib)}, {"faults_per_mb", fmt(m.faults / mib, 3)}});
}

// Picks the value at rank p without a full sort, and reorders v in doing so. An empty vector gives
// NaN.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return NAN;
  // With 200 values and p = 0.99 this is index 198. The min keeps p = 1 inside the vector.
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// One connection: connect, header, 64 bytes echoed, close. Latency in seconds, or negative.
double oneConnection(const Options& o) {
  // Taken before the connect, so the latency covers the handshake, the echo and the close.
  const double t0 = now();
  int fd = tcpConnect(o.port);
  if (fd < 0) return -1;
  // Header and payload share one buffer and leave in a single write. Without a header, sending
  // starts two bytes further on, and 64 bytes come back in both cases.
  char msg[2 + 64];
  std::memset(msg, 'e', sizeof msg);
  std::memcpy(msg, EncodeHeader(kTargetPort).data(), 2);
  const char* out = o.header ? msg : msg + 2;
  char back[64];
  bool ok = writeAll(fd, out, o.header ? sizeof msg : 64) && readAll(fd, back, 64);
  close(fd);
  return ok ? now() - t0 : -1;
}

// Opens short connections from four threads as fast as they complete. Rates and costs are per
// successful connection; failed ones appear just in the error count.
void connections(const Options& o) {
  constexpr int kWorkers = 4, kWarm = 100, kMaxPerWorker = 30000;
  // Each worker appends to its own vector in lat and shares nothing but the atomic error count, so
  // the timing loop takes no lock. The outer vector has to be sized beforehand.
  auto run = [&](int perWorker, double seconds, std::vector<std::vector<double>>& lat, std::atomic<int>& errors) {
    std::vector<std::thread> ts;
    const double until = now() + seconds;
    for (int w = 0; w < kWorkers; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < perWorker && now() < until; ++i) {
          double l = oneConnection(o);
          if (l < 0) {
            ++errors;
          } else {
            lat[w].push_back(l);
          }
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  std::vector<std::vector<double>> lat(kWorkers);
  std::atomic<int> errors{0};
  Meter meter(o.pid);
  // Up to 100 connections per worker to warm the relay up. Their latencies and errors are dropped
  // before the window opens.
  run(kWarm, 5, lat, errors);
  for (auto& l : lat) l.clear();
  errors = 0;
  meter.Start();
  const double t0 = now();
  run(kMaxPerWorker, o.seconds, lat, errors);
  const double dt = now() - t0;
  auto m = meter.Stop();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  const double n = static_cast<double>(all.size());
  result(o, "connections",
         {{"conn_per_s", fmt(n / dt, 0)}, {"p50_us", fmt(percentile(all, 0.5) * 1e6, 0)},
          {"p99_us", fmt(percentile(all, 0.99) * 1e6, 0)}, {"sys_per_conn", fmt(m.syscalls / n)},
          {"cpu_us_per_conn", fmt(m.cpuSec / n * 1e6, 0)}, {"faults_per_conn", fmt(m.faults / n, 3)}, {"errors", std::to_string(errors.load())}});
}

// Keeps four connections open and bounces 32-byte messages on each from its own thread. Connecting
// and the first echoes happen before Start(), so the figures cover steady traffic alone.
void pingPong(const Options& o) {
  constexpr int kConns = 4, kMsg = 32, kMaxRounds = 500000;
  std::vector<int> fds;
  char msg[kMsg];
  std::memset(msg, 'e', sizeof msg);
  Meter meter(o.pid);
  for (int i = 0; i < kConns; ++i) {
    int fd = openTo(o, kTargetPort);
    if (fd < 0) return result(o, "ping-pong", {{"error", "connect"}});
    fds.push_back(fd);
    // 200 unmeasured round trips per connection let the relay finish its set-up work for it.
    for (int k = 0; k < 200; ++k) {
      char back[kMsg];
      if (!writeAll(fd, msg, kMsg) || !readAll(fd, back, kMsg)) return result(o, "ping-pong", {{"error", "echo"}});
    }
  }
  meter.Start();
  std::atomic<long> rounds{0};
  std::atomic<int> errors{0};
  const double t0 = now(), until = t0 + o.seconds;
  std::vector<std::thread> ts;
  for (int fd : fds) {
    ts.emplace_back([&, fd] {
      char back[kMsg];
      long mine = 0;
      // The clock is read at every 64th round only, so a thread may run up to 63 rounds past the
      // end. dt is taken after the join and includes them.
      for (; mine < kMaxRounds && (mine % 64 != 0 || now() < until); ++mine) {
        if (!writeAll(fd, msg, kMsg) || !readAll(fd, back, kMsg)) {
          ++errors;
          break;
        }
      }
      // Added once per thread, so that the threads do not contend for the shared counter during
      // the run.
      rounds += mine;
    });
  }
  for (auto& t : ts) t.join();
  const double dt = now() - t0;
  auto m = meter.Stop();
  for (int fd : fds) close(fd);
  const double n = static_cast<double>(rounds.load());
  result(o, "ping-pong",
         {{"rt_per_s", fmt(n / dt, 0)}, {"sys_per_rt", fmt(m.syscalls / n, 2)}, {"faults_per_rt", fmt(m.faults / n, 4)},
          {"errors", std::to_string(errors.load())}});
}

// Holds up to 1000 quiet connections and takes the growth in Pss as their memory cost. Resident
// memory is read again after they close, to show how much was given back.
void idleRelays(const Options& o) {
  constexpr int kRelays = 1000;
  const ProcFigures start = o.pid > 0 ? procFigures(o.pid) : ProcFigures{};
  const long before = start.pssKb;
  std::vector<int> fds;
  for (int i = 0; i < kRelays; ++i) {
    int fd = openTo(o, kTargetPort);
    char c = 'e';
    // An echoed byte proves that the relay has reached the target. A successful connect alone may
    // just mean that the kernel queued it.
    if (fd < 0 || !writeAll(fd, &c, 1) || !readAll(fd, &c, 1)) {
      if (fd >= 0) close(fd);
      // The first failure ends the opening; those already held are still checked and reported
      // under "held".
      break;
    }
    fds.push_back(fd);
  }
  usleep(300000);
  const long after = o.pid > 0 ? procFigures(o.pid).pssKb : 0;
  int echoing = 0;
  for (int fd : fds) {
    char msg[16], back[16];
    std::memset(msg, 'e', sizeof msg);
    // The comparison shows that a connection left idle still carries data both ways, not merely
    // that it is still open.
    if (writeAll(fd, msg, sizeof msg) && readAll(fd, back, sizeof back) && std::memcmp(msg, back, 16) == 0) ++echoing;
  }
  for (int fd : fds) close(fd);
  const double perRelay = o.pid > 0 ? static_cast<double>(after - before) / kRelays : NAN;
  usleep(1000000);  // the relay closes them and gives back what it can
  // 1.00 means the memory is back where it began. The first reading has to be above zero to serve
  // as a divisor.
  const double rssAfter = o.pid > 0 && start.rssKb > 0 ? static_cast<double>(procFigures(o.pid).rssKb) / start.rssKb : NAN;
  result(o, "idle", {{"kib_per_relay", fmt(perRelay, 2)}, {"echoing", std::to_string(echoing)},
                     {"held", std::to_string(fds.size())}, {"rss_after_ratio", fmt(rssAfter, 2)}});
}

// UDP: a client socket whose source port names the target when the relay expects it.
int udpClient(const Options& o) {
  int home = -1, there = -1;
  if (!o.udpNetns.empty()) {
    // A network namespace belongs to a thread, so this keeps a handle on the current one to return
    // to.
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    there = open(o.udpNetns.c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) die("enter udp client namespace");
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // keeps its namespace
  if (home >= 0) {
    // Failing here ends the run, because every later socket of this thread would otherwise be made
    // in the wrong namespace.
    if (setns(home, CLONE_NEWNET) != 0) die("leave udp client namespace");
    close(home);
    close(there);
  }
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // The guest port is the source port.
  auto self = v4(o.udpSelf.c_str(), o.header ? kTargetPort : 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) die("bind udp client");
  auto to = v4(o.udpTo.c_str(), o.udpPort);
  // Connecting a UDP socket fixes the peer, so plain send works and datagrams from other addresses
  // are not delivered.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect udp client");
  return fd;
}

// Sends `size`-byte datagrams numbered in their first bytes with `depth` in flight; counts replies.
// With one in flight, each reply's round trip is kept too.
struct UdpRun {
  long sent = 0, received = 0;
  double seconds = 0;
  std::vector<double> roundTrips;  // seconds
};

// seq continues across runs on the same socket, so late replies to an earlier run carry numbers
// below this run's first and are not counted. size has to be at least 8 to hold the number.
UdpRun udpRun(int fd, size_t size, int depth, double seconds, long maxReplies, uint64_t& seq) {
  UdpRun r;
  double sentAt = 0;
  // At least 2048 bytes, so a datagram longer than expected shows its real length instead of being
  // cut to one that matches.
  std::vector<char> buf(std::max<size_t>(size, 2048), 'u');
  int inflight = 0;
  const double t0 = now();
  uint64_t oldestValid = seq;
  while (r.received < maxReplies && now() - t0 < seconds) {
    // Tops the window up to depth after each batch of replies. If send fails, the poll below waits
    // before the next attempt.
    while (inflight < depth) {
      std::memcpy(buf.data(), &seq, sizeof seq);
      ++seq;
      sentAt = now();
      if (send(fd, buf.data(), size, 0) < 0) break;
      ++r.sent;
      ++inflight;
    }
    pollfd p{fd, POLLIN, 0};
    // After 100 ms of silence the outstanding datagrams are given up. If numbers 1 to 32 were
    // sent, oldestValid becomes 33, and a late reply to 5 no longer counts.
    if (poll(&p, 1, 100) <= 0) {  // lost: start over with a fresh window
      inflight = 0;
      oldestValid = seq;
      continue;
    }
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      uint64_t got;
      std::memcpy(&got, buf.data(), sizeof got);
      if (static_cast<size_t>(n) == size && got >= oldestValid) {
        ++r.received;
        --inflight;
        // sentAt holds just the latest send, so it matches the reply only when a single datagram
        // is in flight.
        if (depth == 1) r.roundTrips.push_back(now() - sentAt);
      }
    }
  }
  // Taken before the wait below, so stragglers improve the loss figure without stretching the
  // time.
  r.seconds = now() - t0;
  // Replies still on their way count as received when they arrive shortly.
  for (double until = now() + 0.2; inflight > 0 && now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    uint64_t got = 0;
    // A datagram too short for a number leaves got at 0, which is below every valid one because
    // numbering starts at 1.
    if (n >= 8) std::memcpy(&got, buf.data(), sizeof got);
    if (static_cast<size_t>(n) == size && got >= oldestValid) {
      ++r.received;
      --inflight;
    }
  }
  return r;
}

// Runs both cases over one socket with one sequence. At depth 32 no round trips are kept, so its
// p50_us comes out as "nan".
void udp(const Options& o) {
  if (o.udpPid < 0) {
    result(o, "udp-ping-pong", {{"error", "no-udp"}});
    return result(o, "udp-32x1400", {{"error", "no-udp"}});
  }
  int fd = udpClient(o);
  uint64_t seq = 1;
  struct Case {
    const char* name;
    size_t size;
    int depth;
  } cases[] = {{"udp-ping-pong", 64, 1}, {"udp-32x1400", 1400, 32}};
  for (const Case& c : cases) {
    Meter meter(o.udpPid);
    udpRun(fd, c.size, c.depth, 1.0, 2000, seq);  // warm-up: flow made, buffers in the pool
    meter.Start();
    // At the default of 2 s the window is 1.5 s. Loss compares sent with received: 990 replies to
    // 1000 datagrams are 1.000 percent.
    UdpRun r = udpRun(fd, c.size, c.depth, o.seconds * 0.75, 2000000, seq);
    auto m = meter.Stop();
    const double n = static_cast<double>(r.received);
    // Each echoed datagram crosses the relay twice; CPU is the relay's for both.
    result(o, c.name,
           {{"dgram_per_s", fmt(n / r.seconds, 0)},
            {"loss_pct", fmt(r.sent ? 100.0 * static_cast<double>(r.sent - r.received) / static_cast<double>(r.sent) : NAN, 3)},
            {"p50_us", fmt(percentile(r.roundTrips, 0.5) * 1e6, 0)}, {"cpu_us_per_dgram", fmt(m.cpuSec / n * 1e6, 2)},
            {"sys_per_dgram", fmt(m.syscalls / n, 2)}, {"faults_per_dgram", fmt(m.faults / n, 4)}});
  }
  close(fd);
}

// The monitor exchange the service makes for a new port, timed from here.
double monitorRoundTrip() {
  const double t0 = now();
  int fd = tcpConnect(kMonitorPort);
  if (fd < 0) return NAN;
  std::string got;
  char c;
  // Reads byte by byte so that nothing of the next reply is taken. An empty result means the
  // monitor closed, failed or stayed silent too long.
  auto line = [&]() {
    got.clear();
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') got.push_back(c);
    return !got.empty();
  };
  const std::string caps = "{\"execute\":\"qmp_capabilities\"}\r\n";
  const std::string add = "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"hostfwd_add tcp::1-20.20.20.21:1\"}}\r\n";
  // The order is the protocol's: greeting, capabilities, reply, command, reply. The chain stops at
  // the first step that fails, and the result is then NaN.
  bool ok = line() && writeAll(fd, caps.data(), caps.size()) && line() && writeAll(fd, add.data(), add.size()) && line();
  close(fd);
  return ok ? now() - t0 : NAN;
}

// Compares the first byte through a port not used before with the same port straight after, and
// puts the monitor's own exchange beside them.
void newPort(const Options& o) {
  std::vector<double> rtt, first, known;
  // Every port is new to the service once; peers and direct reach one fixed target.
  auto timedFirstByte = [&](int target) -> double {
    int fd = tcpConnect(o.port);
    if (fd < 0) return NAN;
    char msg[2 + 8];
    std::memset(msg, 'e', sizeof msg);
    std::memcpy(msg, EncodeHeader(static_cast<std::uint16_t>(target)).data(), 2);
    // Started after the connect, unlike in oneConnection, so it measures just the wait from the
    // first write to the full echo.
    const double t0 = now();
    bool ok = writeAll(fd, o.header ? msg : msg + 2, o.header ? sizeof msg : 8) && readAll(fd, msg, 8);
    const double dt = now() - t0;
    close(fd);
    return ok ? dt : NAN;
  };
  // The monitor's own round trip is timed beside each new port, under the same load.
  for (int i = 0; i < kNewPorts; ++i) {
    rtt.push_back(monitorRoundTrip());
    // The order matters: this request makes the port known, and the next line then times it as a
    // known one.
    first.push_back(timedFirstByte(kNewPortBase + i));
    known.push_back(timedFirstByte(kNewPortBase + i));
  }
  // With 20 samples the p50 is index 10, the eleventh smallest.
  result(o, "new-port",
         {{"first_byte_ms", fmt(percentile(first, 0.5) * 1e3, 3)},
          {"first_byte_max_ms", fmt(*std::max_element(first.begin(), first.end()) * 1e3, 3)},
          {"known_port_ms", fmt(percentile(known, 0.5) * 1e3, 3)},
          {"monitor_rtt_ms", fmt(percentile(rtt, 0.5) * 1e3, 3)}});
}

// Parses the options, then runs the wanted scenarios one after another in the fixed order below,
// whatever their order on the command line. A scenario that fails says so in its RESULT line, and
// the exit code is still 0.
int client(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  o.system = argv[2];
  std::vector<std::string> scenarios;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it, so that the value is not read as a scenario
    // name.
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--udp-port") o.udpPort = std::stoi(next());
    else if (a == "--udp-netns") o.udpNetns = next();
    else if (a == "--udp-self") o.udpSelf = next();
    else if (a == "--udp-to") o.udpTo = next();
    else if (a == "--header") o.header = true;
    else if (a == "--pid") o.pid = std::stoi(next());
    else if (a == "--udp-pid") o.udpPid = std::stoi(next());
    else if (a == "--seconds") o.seconds = std::stod(next());
    else scenarios.push_back(a);
  }
  auto want = [&](const char* s) { return scenarios.empty() || std::count(scenarios.begin(), scenarios.end(), s); };
  // "bulk" asks for both directions, and the longer names for one each.
  if (want("bulk") || want("bulk-up")) bulk(o, true);
  if (want("bulk") || want("bulk-down")) bulk(o, false);
  if (want("connections")) connections(o);
  if (want("ping-pong")) pingPong(o);
  if (want("idle")) idleRelays(o);
  if (want("udp")) udp(o);
  if (want("new-port")) newPort(o);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// table

struct Metric {
  // scenario and key have to equal the strings passed to result() exactly; a mismatch shows as a
  // row of dashes.
  const char* scenario;
  const char* key;
  const char* label;
  // Decides which peer counts as best. The printed ratio is not turned round for it.
  bool higherBetter;
};

// One table row per entry, in this order. Keys that scenarios print but that are not listed here
// do not appear in the table.
constexpr Metric kMetrics[] = {
    {"bulk-up", "mbps", "bulk up MB/s", true},
    {"bulk-up", "cpu_s_per_gb", "bulk up relay CPU s/GB", false},
    {"bulk-up", "sys_per_mb", "bulk up relay syscalls/MB", false},
    {"bulk-down", "mbps", "bulk down MB/s", true},
    {"bulk-down", "cpu_s_per_gb", "bulk down relay CPU s/GB", false},
    {"bulk-down", "sys_per_mb", "bulk down relay syscalls/MB", false},
    {"connections", "conn_per_s", "connections/s (4 workers)", true},
    {"connections", "p50_us", "connection p50 us", false},
    {"connections", "p99_us", "connection p99 us", false},
    {"connections", "sys_per_conn", "relay syscalls/connection", false},
    {"connections", "cpu_us_per_conn", "relay CPU us/connection", false},
    {"connections", "faults_per_conn", "relay page faults/connection", false},
    {"connections", "errors", "connection errors", false},
    {"ping-pong", "rt_per_s", "ping-pong round trips/s", true},
    {"ping-pong", "sys_per_rt", "relay syscalls/round trip", false},
    {"idle", "kib_per_relay", "idle: KiB per held relay", false},
    {"idle", "rss_after_ratio", "idle: RSS after they end / before", false},
    {"idle", "echoing", "idle: relays echoing (of 1000)", true},
    {"udp-ping-pong", "dgram_per_s", "UDP 64B ping-pong dgrams/s", true},
    {"udp-ping-pong", "loss_pct", "UDP 64B loss %", false},
    {"udp-ping-pong", "p50_us", "UDP 64B round trip p50 us", false},
    {"udp-ping-pong", "cpu_us_per_dgram", "UDP 64B relay CPU us/dgram", false},
    {"udp-ping-pong", "sys_per_dgram", "UDP 64B relay syscalls/dgram", false},
    {"udp-ping-pong", "faults_per_dgram", "UDP 64B relay faults/dgram", false},
    {"udp-32x1400", "dgram_per_s", "UDP 32x1400B dgrams/s", true},
    {"udp-32x1400", "loss_pct", "UDP 32x1400B loss %", false},
    {"udp-32x1400", "sys_per_dgram", "UDP 32x1400B relay syscalls/dgram", false},
    {"udp-32x1400", "faults_per_dgram", "UDP 32x1400B relay faults/dgram", false},
    {"new-port", "first_byte_ms", "first byte, new port ms (p50)", false},
    {"new-port", "first_byte_max_ms", "first byte, new port ms (max)", false},
    {"new-port", "known_port_ms", "first byte, known port ms", false},
    {"new-port", "monitor_rtt_ms", "monitor round trip ms", false},
};

int table(const char* path) {
  std::ifstream in(path);
  // Columns follow the order in which the systems first appear in the file.
  std::vector<std::string> systems;
  // system -> scenario.key -> every value a run printed for it (a system measured twice: the mean)
  std::map<std::string, std::map<std::string, std::vector<double>>> values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    std::istringstream ls(line.substr(7));
    std::map<std::string, std::string> kv;
    for (std::string t; ls >> t;) {
      auto eq = t.find('=');
      if (eq != std::string::npos) kv[t.substr(0, eq)] = t.substr(eq + 1);
    }
    const std::string sys = kv["system"], sc = kv["scenario"];
    if (std::find(systems.begin(), systems.end(), sys) == systems.end()) systems.push_back(sys);
    for (auto& [k, v] : kv) {
      // A text value such as error=connect is stored as 0, which does no harm because no row asks
      // for the key "error".
      if (v != "nan") values[sys][sc + "." + k].push_back(std::atof(v.c_str()));
    }
  }
  // Averages all values of a system for one row: 900 and 1100 give 1000. No value at all gives
  // nullopt, printed as a dash.
  auto get = [&](const std::string& sys, const Metric& m) -> std::optional<double> {
    auto it = values[sys].find(std::string(m.scenario) + "." + m.key);
    if (it == values[sys].end() || it->second.empty()) return std::nullopt;
    return std::accumulate(it->second.begin(), it->second.end(), 0.0) / static_cast<double>(it->second.size());
  };
  std::printf("%-34s", "");
  for (auto& s : systems) std::printf(" %13s", s.c_str());
  std::printf(" %9s %9s %9s %s\n", "/direct", "/floor", "/peer", "best peer");
  for (const Metric& m : kMetrics) {
    std::printf("%-34s", m.label);
    for (auto& s : systems) {
      auto v = get(s, m);
      // Fewer decimals for larger values: 250 prints as 250, 2.5 as 2.50 and 0.5 as 0.5000.
      std::printf(" %13s", v ? fmt(*v, *v >= 100 ? 0 : (*v >= 1 ? 2 : 4)).c_str() : "-");
    }
    // These names are fixed, so runs have to be labelled exactly so for the ratio columns to be
    // filled.
    auto ours = get("ondavel", m), direct = get("direct", m), floorRelay = get("floor", m);
    std::optional<double> best;
    std::string bestName = "-";
    for (auto& s : systems) {
      if (s == "ondavel" || s == "direct" || s == "floor") continue;  // floor: a yardstick, not a peer
      auto v = get(s, m);
      if (v && (!best || (m.higherBetter ? *v > *best : *v < *best))) best = v, bestName = s;
    }
    // Always ondavel divided by the other. For a rate more than 1 is better, for a cost less than
    // 1; a zero or missing divisor gives a dash.
    auto ratio = [&](std::optional<double> other) {
      return ours && other && *other != 0 ? fmt(*ours / *other, 2) : std::string("-");
    };
    std::printf(" %9s %9s %9s %s\n", ratio(direct).c_str(), ratio(floorRelay).c_str(), ratio(best).c_str(), bestName.c_str());
  }
  // The connection row against each haproxy, not only the best: its targets name two of them.
  const Metric rate{"connections", "conn_per_s", "", true}, cpu{"connections", "cpu_us_per_conn", "", false};
  for (const char* peer : {"haproxy-ka", "haproxy"}) {
    auto r = [&](const Metric& m) {
      auto ours = get("ondavel", m), theirs = get(peer, m);
      return ours && theirs && *theirs != 0 ? fmt(*ours / *theirs, 2) : std::string("-");
    };
    std::printf("ondavel / %s: connections/s %s, CPU per connection %s\n", peer, r(rate).c_str(), r(cpu).c_str());
  }
  return 0;
}

}  // namespace

// A missing argument or an unknown command falls through to the usage text and exit code 2, while
// a failed socket set-up exits with 1 through die().
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return serve();
  if (cmd == "client" && argc > 2) return client(argc, argv);
  if (cmd == "table" && argc > 2) return table(argv[2]);
  std::fprintf(stderr, "usage: loadgen serve | client SYSTEM [options] [scenarios] | table FILE\n");
  return 2;
}
