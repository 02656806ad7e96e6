// ondavel test guest: PID 1 of a tiny initramfs.
//
// Brings up the network (e1000, static address), proves the link is usable
// (carrier, then the gateway's ARP entry), prints "ondavel-guest ready" on the
// console and then serves, in one epoll loop with non-blocking sockets:
//   TCP echo   (echo_tcp,   default 22,80,8080): every byte back until EOF, then close
//   TCP sink   (sink_tcp,   default 5001): read until EOF, reply "<count>\n", close
//   TCP source (source_tcp, default 5002): read "<count>\n", send count bytes
//                                          (byte i = i % 251), close
//   UDP echo   (echo_udp,   default 53,5353): every datagram back to its sender
//
// Settings come from kernel command-line words key=value, which the kernel hands
// to /init as environment variables: the four port lists above (comma separated,
// "none" for no port), guest_addr (default 20.20.20.21/24), guest_gw (default
// 20.20.20.2), guest_modules (default /e1000.ko, comma separated, loaded in order),
// stall_timeout (default 60: a connection whose peer has not taken any of our
// pending output for that many seconds is closed; 0 = never), guest_debug=1
// (timestamped progress lines on the console) and guest_services (a file of
// programs to start once the network is up, see start_services; unset: none).
//
// Static build: g++ -static -O2 -std=c++17 -fno-exceptions -fno-rtti init.cpp -o init

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kReadyLine = "ondavel-guest ready\n";
constexpr size_t kEchoBuf = 64 * 1024;
constexpr size_t kIoBuf = 256 * 1024;
constexpr int kMaxPorts = 32;
constexpr uint64_t kMaxSourceCount = 1ull << 50;

bool g_debug = false;

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void say(const char* fmt, ...) {
  char line[512];
  int n = snprintf(line, sizeof line, "ondavel-guest: ");
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
  va_end(ap);
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  (void)!write(2, line, n);
}

// Progress line with the time since boot (CLOCK_MONOTONIC starts at boot).
#define DEBUG(fmt, ...)                                       \
  do {                                                        \
    if (g_debug) say("[%.3f] " fmt, now_s(), ##__VA_ARGS__); \
  } while (0)

[[noreturn]] void die(const char* what) {
  say("fatal: %s: %s", what, strerror(errno));
  // PID 1 exiting panics the kernel; with panic=-1 and -no-reboot QEMU exits.
  _exit(1);
}

const char* env_or(const char* key, const char* dflt) {
  const char* v = getenv(key);
  return v ? v : dflt;
}

// Parses "22,80,8080" into ports; "none" or "" gives no port.
int parse_ports(const char* key, const char* dflt, uint16_t* out) {
  const char* s = env_or(key, dflt);
  int n = 0;
  if (strcmp(s, "none") == 0) return 0;
  while (*s && n < kMaxPorts) {
    char* end = nullptr;
    long p = strtol(s, &end, 10);
    if (end == s || p <= 0 || p > 65535) {
      say("ignoring bad port list %s=%s", key, env_or(key, dflt));
      return n;
    }
    out[n++] = static_cast<uint16_t>(p);
    s = end;
    while (*s == ',' || *s == ' ') ++s;
  }
  return n;
}

// ---------------------------------------------------------------- system setup

void setup_console() {
  mkdir("/dev", 0755);
  mkdir("/proc", 0755);
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, "mode=0755") != 0 && errno != EBUSY) {
    // Nothing to print on yet; keep going, the console may still exist.
  }
  int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
  }
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0 && errno != EBUSY) die("mount /proc");
}

void write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, text, strlen(text));
  close(fd);
}

// QEMU's e1000 holds back every frame for the guest until 1 s after the guest's
// last write of the receive control register, which the driver rewrites on each
// multicast change. IPv6 on eth0 joins groups when the link comes up and so adds
// a second such second; the guest needs no IPv6, so eth0 gets none. Must run
// before the driver creates eth0.
void disable_ipv6() {
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
}

void load_modules() {
  char list[1024];
  snprintf(list, sizeof list, "%s", env_or("guest_modules", "/e1000.ko"));
  for (char* save = nullptr, *path = strtok_r(list, ",", &save); path;
       path = strtok_r(nullptr, ",", &save)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      say("module %s: %s", path, strerror(errno));
      continue;
    }
    if (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST)
      say("finit_module %s: %s", path, strerror(errno));
    else
      DEBUG("loaded %s", path);
    close(fd);
  }
}

void set_addr(int s, const char* ifname, unsigned long req, in_addr a) {
  ifreq ifr{};
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  if (ioctl(s, req, &ifr) != 0) die(req == SIOCSIFADDR ? "SIOCSIFADDR" : "SIOCSIFNETMASK");
}

short get_flags(int s, const char* ifname) {
  ifreq ifr{};
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
  return ifr.ifr_flags;
}

void set_up(int s, const char* ifname) {
  ifreq ifr{};
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS");
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool gateway_arp_complete(const char* gw) {
  FILE* f = fopen("/proc/net/arp", "r");
  if (!f) return false;
  char line[256];
  bool ok = false;
  // IP address  HW type  Flags  HW address  Mask  Device
  while (fgets(line, sizeof line, f)) {
    char ip[64];
    unsigned hw = 0, flags = 0;
    if (sscanf(line, "%63s 0x%x 0x%x", ip, &hw, &flags) == 3 && strcmp(ip, gw) == 0 &&
        (flags & 0x2))
      ok = true;
  }
  fclose(f);
  return ok;
}

void setup_network() {
  char addr[64];
  snprintf(addr, sizeof addr, "%s", env_or("guest_addr", "20.20.20.21/24"));
  int prefix = 24;
  if (char* slash = strchr(addr, '/')) {
    *slash = 0;
    prefix = atoi(slash + 1);
    if (prefix < 0 || prefix > 32) prefix = 24;
  }
  const char* gw_text = env_or("guest_gw", "20.20.20.2");
  in_addr ip{}, mask{}, gw{};
  if (inet_pton(AF_INET, addr, &ip) != 1) {
    say("bad guest_addr %s, using 20.20.20.21", addr);
    inet_pton(AF_INET, "20.20.20.21", &ip);
  }
  if (inet_pton(AF_INET, gw_text, &gw) != 1) {
    say("bad guest_gw %s, using 20.20.20.2", gw_text);
    gw_text = "20.20.20.2";
    inet_pton(AF_INET, gw_text, &gw);
  }
  mask.s_addr = prefix ? htonl(~0u << (32 - prefix)) : 0;

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  set_up(s, "lo");  // gives 127.0.0.1 by itself

  // The NIC driver probes during finit_module, but allow for a late eth0.
  for (int i = 0; get_flags(s, "eth0") < 0; ++i) {
    if (i == 500) die("no eth0");
    sleep_ms(10);
  }
  set_addr(s, "eth0", SIOCSIFADDR, ip);
  set_addr(s, "eth0", SIOCSIFNETMASK, mask);
  set_up(s, "eth0");

  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  auto* gwa = reinterpret_cast<sockaddr_in*>(&rt.rt_gateway);
  auto* msk = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  dst->sin_family = gwa->sin_family = msk->sin_family = AF_INET;
  gwa->sin_addr = gw;
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  if (ioctl(s, SIOCADDRT, &rt) != 0 && errno != EEXIST) die("SIOCADDRT");
  DEBUG("eth0 up");

  // Until the link has carrier the guest transmits nothing (no SYN-ACK, no ARP).
  double t0 = now_s();
  while (!(get_flags(s, "eth0") & IFF_RUNNING)) {
    if (now_s() - t0 > 20) {
      say("eth0 has no carrier after 20 s, going on");
      break;
    }
    sleep_ms(5);
  }
  DEBUG("carrier");

  // One datagram to the gateway makes QEMU's user network learn our MAC; the
  // gateway's ARP entry completing proves the path works both ways.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard
  to.sin_addr = gw;
  t0 = now_s();
  double last_send = -1;
  while (!gateway_arp_complete(gw_text)) {
    double t = now_s();
    if (t - t0 > 20) {
      say("gateway %s not in ARP table after 20 s, going on", gw_text);
      break;
    }
    if (last_send < 0 || t - last_send > 1.0) {
      (void)!sendto(s, "ondavel", 7, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      last_send = t;
    }
    sleep_ms(5);
  }
  DEBUG("gateway in ARP table");
  close(s);
}

// ---------------------------------------------------------------- services

// Orphans (and the spawned daemons) are ours to reap as PID 1.
void reap_children(int) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// Splits a line into words at blanks (no quoting: a program needing more takes a file).
int split_words(char* line, char** argv, int max) {
  int n = 0;
  for (char* save = nullptr, *w = strtok_r(line, " \t\r\n", &save); w && n < max - 1;
       w = strtok_r(nullptr, " \t\r\n", &save))
    argv[n++] = w;
  argv[n] = nullptr;
  return n;
}

pid_t start_program(char** argv) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);  // ignored in init, not in what it starts
    signal(SIGCHLD, SIG_DFL);
    setsid();
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", "/root", 1);
    execv(argv[0], argv);
    say("exec %s: %s", argv[0], strerror(errno));
    _exit(127);
  }
  return pid;
}

// True once /proc/net/{tcp,udp}{,6} lists a socket bound to port: listening (TCP) or bound (UDP).
bool port_bound(bool tcp, unsigned port, bool v6 = false) {
  if (!v6 && port_bound(tcp, port, true)) return true;
  const char* path = tcp ? (v6 ? "/proc/net/tcp6" : "/proc/net/tcp") : (v6 ? "/proc/net/udp6" : "/proc/net/udp");
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    unsigned lport = 0, state = 0;
    // "  0: 00000000:0016 00000000:0000 0A ..." (the addresses are longer in the v6 files)
    if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &lport, &state) == 2 && lport == port &&
        (!tcp || state == 0x0A))
      found = true;
  }
  fclose(f);
  return found;
}

// The file named by guest_services, one step a line ('#' starts a comment):
//   run PROGRAM ARGS...     run it and wait for it to end (set-up)
//   spawn PROGRAM ARGS...   start it and go on (a server that stays in the foreground)
//   wait tcp|udp PORT       wait (at most 60 s) until a socket is bound to PORT
// PROGRAM is an absolute path. Runs before the ready line, so ready means every waited
// port is served.
void start_services() {
  const char* path = getenv("guest_services");
  if (!path || !*path) return;
  mkdir("/dev/pts", 0755);
  if (mount("devpts", "/dev/pts", "devpts", 0, "gid=5,mode=620,ptmxmode=666") != 0 && errno != EBUSY)
    say("mount /dev/pts: %s", strerror(errno));
  static const char* const kTmpfs[] = {"/tmp", "/run"};
  for (const char* dir : kTmpfs) {
    mkdir(dir, 01777);
    if (mount("tmpfs", dir, "tmpfs", 0, strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=755") != 0)
      say("mount %s: %s", dir, strerror(errno));
  }
  FILE* f = fopen(path, "r");
  if (!f) {
    say("guest_services %s: %s", path, strerror(errno));
    return;
  }
  // While a set-up step runs, SIGCHLD stays blocked so only its own waitpid reaps it.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  struct sigaction sa {};
  sa.sa_handler = reap_children;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  char line[1024];
  char* argv[64];
  while (fgets(line, sizeof line, f)) {
    if (char* hash = strchr(line, '#')) *hash = 0;
    int n = split_words(line, argv, 64);
    if (n == 0) continue;
    if (strcmp(argv[0], "run") == 0 && n > 1) {
      DEBUG("run %s", argv[1]);
      pid_t pid = start_program(argv + 1);
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) say("%s failed (status %d)", argv[1], st);
    } else if (strcmp(argv[0], "spawn") == 0 && n > 1) {
      DEBUG("spawn %s", argv[1]);
      start_program(argv + 1);
    } else if (strcmp(argv[0], "wait") == 0 && n == 3) {
      bool tcp = strcmp(argv[1], "tcp") == 0;
      unsigned port = static_cast<unsigned>(atoi(argv[2]));
      double t0 = now_s();
      while (!port_bound(tcp, port)) {
        if (now_s() - t0 > 60) {
          say("nothing bound to %s port %u after 60 s, going on", argv[1], port);
          break;
        }
        sleep_ms(10);
      }
      DEBUG("%s %u bound", argv[1], port);
    } else {
      say("guest_services: bad line starting with %s", argv[0]);
    }
  }
  fclose(f);
  sigprocmask(SIG_UNBLOCK, &chld, nullptr);
  reap_children(0);
}

// ---------------------------------------------------------------- servers

enum class Kind : uint8_t { Listen, Udp, Echo, Sink, SourceHeader, Source, Drain };

struct Conn {
  Kind kind;
  Kind serves;          // for Listen: the kind of the accepted connections
  int fd;
  uint32_t events;      // current epoll interest
  bool peer_eof = false;
  char* buf = nullptr;  // echo data, sink reply, or source header
  size_t len = 0;       // bytes held in buf
  size_t off = 0;       // bytes of buf already written
  uint64_t count = 0;   // sink: bytes received; source: bytes still to send
  uint64_t sent = 0;    // source: bytes sent
  double deadline = 0;  // 0: none. Drain: give up waiting for the peer's EOF.
                        // Others: output blocked since deadline - g_stall_s.
                        // Listen: accepting paused until then.
  Conn* prev = nullptr;  // list of every object, to check deadlines
  Conn* next = nullptr;
};

int g_ep = -1;
char* g_io = nullptr;       // scratch for sink/drain/udp reads
char* g_pattern = nullptr;  // g_pattern[i] = i % 251
size_t g_pattern_len = 0;
Conn* g_all = nullptr;
int g_deadlines = 0;        // objects with a deadline set
double g_stall_s = 60;      // a connection whose output makes no progress this long is closed

void set_deadline(Conn* c, double t) {
  g_deadlines += (t != 0) - (c->deadline != 0);
  c->deadline = t;
}

void set_interest(Conn* c, uint32_t ev) {
  if (ev == c->events) return;
  epoll_event e{};
  e.events = ev;
  e.data.ptr = c;
  if (epoll_ctl(g_ep, EPOLL_CTL_MOD, c->fd, &e) == 0) c->events = ev;
}

void close_conn(Conn* c) {
  set_deadline(c, 0);
  if (c->prev)
    c->prev->next = c->next;
  else
    g_all = c->next;
  if (c->next) c->next->prev = c->prev;
  epoll_ctl(g_ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  free(c->buf);
  delete c;
}

Conn* add(int fd, Kind kind, uint32_t ev) {
  auto* c = new (std::nothrow) Conn{};
  if (!c) {
    say("out of memory for a connection");
    close(fd);
    return nullptr;
  }
  c->kind = kind;
  c->fd = fd;
  c->events = ev;
  epoll_event e{};
  e.events = ev;
  e.data.ptr = c;
  if (epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &e) != 0) {
    say("epoll_ctl add: %s", strerror(errno));
    close(fd);
    delete c;
    return nullptr;
  }
  c->next = g_all;
  if (g_all) g_all->prev = c;
  g_all = c;
  return c;
}

void open_listener(uint16_t port, Kind serves) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    say("tcp port %u: %s", port, strerror(errno));
    close(fd);
    return;
  }
  if (Conn* c = add(fd, Kind::Listen, EPOLLIN)) c->serves = serves;
}

void open_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    say("udp port %u: %s", port, strerror(errno));
    close(fd);
    return;
  }
  add(fd, Kind::Udp, EPOLLIN);
}

// Output is blocked (EAGAIN with bytes pending): start the stall clock if it is
// not running. Progress stops it.
void note_blocked(Conn* c) {
  if (c->deadline == 0 && g_stall_s > 0) set_deadline(c, now_s() + g_stall_s);
}
void note_progress(Conn* c) {
  if (c->deadline != 0) set_deadline(c, 0);
}

// Half-close our side, then read and discard until the peer closes, so that
// unread input never turns our close into a reset that could cut the reply.
void start_drain(Conn* c) {
  shutdown(c->fd, SHUT_WR);
  if (c->peer_eof) {
    close_conn(c);
    return;
  }
  c->kind = Kind::Drain;
  set_deadline(c, now_s() + 10);
  set_interest(c, EPOLLIN | EPOLLRDHUP);
}

void on_accept(Conn* l) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Level-triggered: pause this listener briefly instead of spinning.
        say("accept: %s; pausing 100 ms", strerror(errno));
        set_interest(l, 0);
        set_deadline(l, now_s() + 0.1);
      }
      return;
    }
    if (l->serves == Kind::Echo) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Conn* c = add(fd, l->serves, EPOLLIN | EPOLLRDHUP);
    if (!c) continue;
    if (c->kind == Kind::Echo) {
      c->buf = static_cast<char*>(malloc(kEchoBuf));
    } else if (c->kind == Kind::SourceHeader) {
      c->buf = static_cast<char*>(malloc(32));
    }
    if ((c->kind == Kind::Echo || c->kind == Kind::SourceHeader) && !c->buf) close_conn(c);
  }
}

void on_udp(Conn* c) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(c->fd, g_io, 65536, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    (void)!sendto(c->fd, g_io, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// Returns false when the connection was closed.
bool write_pending(Conn* c) {
  while (c->off < c->len) {
    ssize_t n = send(c->fd, c->buf + c->off, c->len - c->off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        note_blocked(c);
        return true;
      }
      close_conn(c);
      return false;
    }
    c->off += n;
    note_progress(c);
  }
  return true;
}

void on_echo(Conn* c, uint32_t ev) {
  if ((ev & EPOLLIN) && !c->peer_eof && c->len < kEchoBuf) {
    if (c->off == c->len) c->off = c->len = 0;
    ssize_t n = recv(c->fd, c->buf + c->len, kEchoBuf - c->len, 0);
    if (n > 0) {
      c->len += n;
    } else if (n == 0) {
      c->peer_eof = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      close_conn(c);
      return;
    }
  } else if ((ev & (EPOLLERR | EPOLLHUP)) && !(ev & EPOLLIN)) {
    close_conn(c);
    return;
  }
  if (!write_pending(c)) return;
  if (c->off == c->len) c->off = c->len = 0;
  if (c->peer_eof && c->len == 0) {
    close_conn(c);
    return;
  }
  uint32_t want = 0;
  if (!c->peer_eof && c->len < kEchoBuf) want |= EPOLLIN | EPOLLRDHUP;
  if (c->len > c->off) want |= EPOLLOUT;
  set_interest(c, want);
}

void on_sink(Conn* c, uint32_t ev) {
  if (c->buf) {  // reply pending
    if (!write_pending(c)) return;
    if (c->off == c->len) start_drain(c);
    return;
  }
  if (!(ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
  for (int i = 0; i < 16; ++i) {
    ssize_t n = recv(c->fd, g_io, kIoBuf, 0);
    if (n > 0) {
      c->count += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      close_conn(c);
      return;
    }
    c->peer_eof = true;
    c->buf = static_cast<char*>(malloc(32));
    if (!c->buf) {
      close_conn(c);
      return;
    }
    c->len = snprintf(c->buf, 32, "%llu\n", static_cast<unsigned long long>(c->count));
    c->off = 0;
    if (!write_pending(c)) return;
    if (c->off == c->len)
      start_drain(c);
    else
      set_interest(c, EPOLLOUT);
    return;
  }
}

void source_send(Conn* c) {
  while (c->count > 0) {
    size_t start = c->sent % 251;
    size_t n = g_pattern_len - 251;
    if (n > c->count) n = c->count;
    ssize_t w = send(c->fd, g_pattern + start, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        note_blocked(c);
        set_interest(c, EPOLLOUT | (c->peer_eof ? 0u : EPOLLIN | EPOLLRDHUP));
        return;
      }
      close_conn(c);
      return;
    }
    c->count -= w;
    c->sent += w;
    note_progress(c);
  }
  start_drain(c);
}

void on_source_header(Conn* c, uint32_t ev) {
  if (!(ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
  ssize_t n = recv(c->fd, c->buf + c->len, 31 - c->len, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) close_conn(c);
    return;
  }
  if (n == 0) c->peer_eof = true;
  c->len += n;
  c->buf[c->len] = 0;
  char* nl = strchr(c->buf, '\n');
  if (!nl && !c->peer_eof) {
    if (c->len >= 31) close_conn(c);  // no newline within 31 bytes: not a count
    return;
  }
  if (nl) *nl = 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(c->buf, &end, 10);
  if (end == c->buf || errno || (*end && *end != '\r') || v > kMaxSourceCount) {
    close_conn(c);
    return;
  }
  c->kind = Kind::Source;
  c->count = v;
  c->sent = 0;
  source_send(c);
}

void on_source(Conn* c, uint32_t ev) {
  if ((ev & EPOLLIN) && !c->peer_eof) {  // discard anything the client sends meanwhile
    ssize_t n = recv(c->fd, g_io, kIoBuf, 0);
    if (n == 0) c->peer_eof = true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      close_conn(c);
      return;
    }
  }
  if ((ev & (EPOLLERR | EPOLLHUP)) && !(ev & EPOLLOUT)) {
    close_conn(c);
    return;
  }
  source_send(c);
}

void on_drain(Conn* c, uint32_t ev) {
  if (ev & (EPOLLERR | EPOLLHUP)) {
    close_conn(c);
    return;
  }
  for (int i = 0; i < 16; ++i) {
    ssize_t n = recv(c->fd, g_io, kIoBuf, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close_conn(c);
    return;
  }
}

// Deadlines: a drain whose peer never closes, a connection whose peer stopped
// reading (no output progress for g_stall_s), a paused listener.
void check_deadlines() {
  double t = now_s();
  for (Conn* c = g_all; c;) {
    Conn* next = c->next;
    if (c->deadline != 0 && t >= c->deadline) {
      if (c->kind == Kind::Listen) {
        set_deadline(c, 0);
        set_interest(c, EPOLLIN);
      } else {
        close_conn(c);
      }
    }
    c = next;
  }
}

void open_servers() {
  uint16_t ports[kMaxPorts];
  int n;
  n = parse_ports("echo_tcp", "22,80,8080", ports);
  for (int i = 0; i < n; ++i) open_listener(ports[i], Kind::Echo);
  n = parse_ports("sink_tcp", "5001", ports);
  for (int i = 0; i < n; ++i) open_listener(ports[i], Kind::Sink);
  n = parse_ports("source_tcp", "5002", ports);
  for (int i = 0; i < n; ++i) open_listener(ports[i], Kind::SourceHeader);
  n = parse_ports("echo_udp", "53,5353", ports);
  for (int i = 0; i < n; ++i) open_udp(ports[i]);
  g_stall_s = atof(env_or("stall_timeout", "60"));
}

[[noreturn]] void serve() {
  epoll_event evs[256];
  for (;;) {
    int k = epoll_wait(g_ep, evs, 256, g_deadlines ? 100 : -1);
    if (k < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < k; ++i) {
      auto* c = static_cast<Conn*>(evs[i].data.ptr);
      uint32_t ev = evs[i].events;
      switch (c->kind) {
        case Kind::Listen: on_accept(c); break;
        case Kind::Udp: on_udp(c); break;
        case Kind::Echo: on_echo(c, ev); break;
        case Kind::Sink: on_sink(c, ev); break;
        case Kind::SourceHeader: on_source_header(c, ev); break;
        case Kind::Source: on_source(c, ev); break;
        case Kind::Drain: on_drain(c, ev); break;
      }
    }
    if (g_deadlines) check_deadlines();
  }
}

}  // namespace

int main() {
  double t_start = now_s();
  setup_console();
  g_debug = strcmp(env_or("guest_debug", "0"), "1") == 0;
  DEBUG("init started at %.3f", t_start);
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{1 << 16, 1 << 16};
  setrlimit(RLIMIT_NOFILE, &rl);

  g_io = static_cast<char*>(malloc(kIoBuf > 65536 ? kIoBuf : 65536));
  g_pattern_len = 251 * 1024 + 251;
  g_pattern = static_cast<char*>(malloc(g_pattern_len));
  if (!g_io || !g_pattern) die("malloc");
  for (size_t i = 0; i < g_pattern_len; ++i) g_pattern[i] = static_cast<char>(i % 251);
  g_ep = epoll_create1(EPOLL_CLOEXEC);
  if (g_ep < 0) die("epoll_create1");

  open_servers();
  disable_ipv6();
  load_modules();
  setup_network();
  start_services();
  (void)!write(1, kReadyLine, strlen(kReadyLine));
  serve();
}
