#include "qemu_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>

#include "async_run.hpp"
#include "protocol.hpp"
#include "qemu/qmp.hpp"

namespace ondavel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Connects to the monitor named by a -qmp value and waits for the first greeting byte.
bool Greets(const std::string& qmp, Clock::time_point deadline) {
  std::string endpoint = qmp.substr(0, qmp.find(','));
  int fd = -1;
  if (endpoint.starts_with("tcp:")) {
    std::string hostPort = endpoint.substr(4);
    std::size_t colon = hostPort.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = (close(fd), -1);
  } else if (endpoint.starts_with("unix:")) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.substr(5).c_str(), sizeof addr.sun_path - 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = (close(fd), -1);
  }
  if (fd < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  bool greeted = left > 0 && poll(&p, 1, static_cast<int>(left)) == 1 && recv(fd, &c, 1, 0) == 1 && c == '{';
  close(fd);
  return greeted;
}

std::vector<std::string> Arguments(const QemuOptions& o) {
  std::vector<std::string> args = o.machineArgs;
  for (const char* a : {"-nodefaults", "-no-user-config", "-display", "none"}) args.emplace_back(a);
  args.insert(args.end(), {"-netdev", o.netdev, "-qmp", o.qmp});
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  return args;
}

}  // namespace

QemuProcess::QemuProcess(QemuOptions options) : options_(std::move(options)) {
  ProcessOptions process;
  process.binary = options_.binary;
  process.args = Arguments(options_);
  process_ = std::make_unique<ServiceProcess>(std::move(process));
}

QemuProcess::~QemuProcess() { Stop(); }

bool QemuProcess::WaitForQmp(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (process_->WaitExit(std::chrono::milliseconds(0))) return false;
    if (Greets(options_.qmp, deadline)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool QemuProcess::Running() { return !process_->WaitExit(std::chrono::milliseconds(0)); }

std::optional<int> QemuProcess::Stop(std::chrono::milliseconds grace) {
  process_->Signal(SIGTERM);
  if (auto status = process_->WaitExit(grace)) return status;
  process_->Signal(SIGKILL);
  return process_->WaitExit(std::chrono::seconds(5));
}

std::optional<QemuOptions> GuestOptions(const std::string& guestDir, const std::string& consolePath) {
  std::ifstream cmdlineFile(guestDir + "/cmdline");
  std::string cmdline;
  if (!std::getline(cmdlineFile, cmdline) || !std::filesystem::exists(guestDir + "/vmlinux")) return std::nullopt;
  QemuOptions options;
  options.machineArgs = {"-M", "pc", "-m", "128"};
  options.extraArgs = {"-no-reboot", "-kernel", guestDir + "/vmlinux", "-initrd", guestDir + "/initrd.gz",
                       "-append", cmdline,
                       // QEMU 10 has no autonegotiation property; the guest's ready line waits for carrier.
                       "-device", "e1000,netdev=n0", "-serial", "file:" + consolePath};
  return options;
}

GuestQemu::GuestQemu(std::string guestDir, std::function<void(QemuOptions&)> adjust)
    : guestDir_(std::move(guestDir)), adjust_(std::move(adjust)) {}

GuestQemu::~GuestQemu() {
  qemu_.reset();
  if (!stateDir_.empty()) std::filesystem::remove_all(stateDir_);
}

bool GuestQemu::Boot(std::chrono::milliseconds timeout) {
  if (stateDir_.empty()) {
    char dir[] = "/tmp/ondavel-guest-XXXXXX";
    if (!mkdtemp(dir)) return false;
    stateDir_ = dir;
  }
  const std::string console = stateDir_ + "/console.log";
  std::filesystem::remove(console);
  auto options = GuestOptions(guestDir_, console);
  if (!options) return false;
  if (adjust_) adjust_(*options);
  qemu_.reset();
  auto start = Clock::now();
  qemu_ = std::make_unique<QemuProcess>(*options);
  const auto deadline = start + timeout;
  while (Clock::now() < deadline && Running()) {
    std::ifstream f(console);
    std::stringstream text;
    text << f.rdbuf();
    if (text.str().find("ondavel-guest ready") != std::string::npos) {
      bootTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> GuestQemu::Stop() {
  if (!qemu_) return std::nullopt;
  return qemu_->Stop();
}

bool GuestQemu::Running() const { return qemu_ && qemu_->Running(); }

std::string GuestQemu::Describe() const {
  if (stateDir_.empty()) return "QEMU never started";
  if (!std::filesystem::exists(guestDir_ + "/vmlinux")) return "no guest in " + guestDir_ + ": run guest/build.sh";
  std::ifstream f(stateDir_ + "/console.log");
  std::stringstream text;
  text << f.rdbuf();
  std::string console = text.str();
  if (console.size() > 2000) console = console.substr(console.size() - 2000);
  return "QEMU output:\n" + (qemu_ ? qemu_->Output() : std::string()) + "\nconsole (end):\n" + console;
}

std::string UsernetTable() {
  asio::io_context io;
  auto qmp = *qemu::NewSocketQmp(io.get_executor(), "tcp", protocol::MonitorAddress());
  if (Await(io, qmp->Connect())) return "(no monitor)";
  auto table = Await(io, qmp->Execute("info", {"usernet"}));
  Await(io, qmp->Disconnect());
  return table.value_or("(no table)");
}

}  // namespace ondavel::testing
