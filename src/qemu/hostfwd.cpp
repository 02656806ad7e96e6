#include "qemu/hostfwd.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "net/address.hpp"
#include "net/resolve.hpp"

namespace ondavel::qemu {

namespace {

using runtime::Error;

std::string withoutTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

asio::awaitable<bool> requestForward(QemuHostFwd& hostfwd, std::string vmAddr, std::string network, int port) {
  if (port < 0 || port > 65535) co_return false;
  if (hostfwd.Forwarded(network, port)) co_return true;
  // Failures are logged by the registry; what the forwarder needs is whether the port is reachable.
  co_await hostfwd.HostForwardAdd(network, net::JoinHostPort(vmAddr, std::to_string(port)));
  co_return hostfwd.Forwarded(network, port);
}

}  // namespace

bool blacklistCheck(std::string_view network, int port) {
  if (network == "tcp") return std::ranges::find(TcpHostFwdBlackList, port) != TcpHostFwdBlackList.end();
  if (network == "udp") return std::ranges::find(UdpHostFwdBlackList, port) != UdpHostFwdBlackList.end();
  return false;
}

bool UsernetListsRule(std::string_view usernet, std::string_view network, int hostPort, std::string_view guestAddr,
                      int guestPort) {
  std::string state;
  for (char c : network) state.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  state += "[HOST_FORWARD]";
  // Rows: Protocol[State] FD SourceAddress Port DestAddress Port RecvQ SendQ
  std::istringstream rows{std::string(usernet)};
  for (std::string row; std::getline(rows, row);) {
    std::istringstream cols(row);
    std::string proto, fd, srcAddr, srcPort, dstAddr, dstPort;
    if (!(cols >> proto >> fd >> srcAddr >> srcPort >> dstAddr >> dstPort)) continue;
    if (proto == state && srcPort == std::to_string(hostPort) && dstAddr == guestAddr &&
        dstPort == std::to_string(guestPort)) {
      return true;
    }
  }
  return false;
}

QemuHostFwd::QemuHostFwd(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi)
    : ex(std::move(ex)), qemuApi(std::move(qemuApi)), logger(log::GetLogger("qemu-hostfwd")) {}

QemuHostFwd::Flags* QemuHostFwd::flagsOf(std::string_view network) {
  if (network == "tcp") return &tcpFwd;
  if (network == "udp") return &udpFwd;
  return nullptr;
}

const QemuHostFwd::Flags* QemuHostFwd::flagsOf(std::string_view network) const {
  return const_cast<QemuHostFwd*>(this)->flagsOf(network);
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::HostForwardAdd(std::string network, std::string addr) {
  Flags* flags = flagsOf(network);
  if (!flags) co_return Error{"must be tcp or udp network"};
  auto resolved = co_await net::ResolveAddr(ex, network, addr);
  if (!resolved) co_return resolved.error();
  const int port = resolved->port;
  if ((*flags)[port].load()) co_return std::nullopt;

  const std::string guestHost = net::Unmapped(resolved->address).to_string();
  const std::string forwardAddr = network + "::" + std::to_string(port) + "-" + net::AddrText(resolved->address, port);
  if (blacklistCheck(network, port)) co_return std::nullopt;

  // Many clients of one new port arrive together: the first asks the monitor, the rest wait for it.
  const auto key = std::make_pair(network, port);
  if (auto it = inFlight.find(key); it != inFlight.end()) {
    auto flight = it->second;
    co_await flight->done.Wait();
    co_return flight->result;
  }
  auto flight = std::make_shared<Flight>(ex);
  inFlight.emplace(key, flight);
  flight->result = co_await makeRule(network, *flags, port, guestHost, forwardAddr);
  inFlight.erase(key);
  flight->done.Release();
  co_return flight->result;
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::makeRule(const std::string& network, Flags& flags, int port,
                                                           const std::string& guestHost,
                                                           const std::string& forwardAddr) {
  if (auto err = co_await qemuApi->Connect()) {
    logger.Error("fail to connect to Qemu HMP", {log::Err(*err)});
    co_return err;
  }
  if (auto err = co_await addRule(network, port, guestHost, forwardAddr)) {
    logger.Error("failed to execute hostfwd_add", {log::Err(*err)});
    co_await qemuApi->Disconnect();
    co_return err;
  }
  if (auto err = co_await qemuApi->Disconnect()) {
    logger.Error("failed to disconnect Qemu HMP", {log::Err(*err)});
    co_return err;
  }
  flags[port].store(true);
  co_return std::nullopt;
}

asio::awaitable<runtime::MaybeError> QemuHostFwd::addRule(const std::string& network, int port,
                                                          const std::string& guestHost,
                                                          const std::string& forwardAddr) {
  // Arguments built beforehand: GCC 12 miscompiles braced lists inside co_await expressions.
  std::vector<std::string> rule{forwardAddr};
  auto printed = co_await qemuApi->Execute("hostfwd_add", std::move(rule));
  if (!printed) co_return printed.error();
  if (printed->empty()) co_return std::nullopt;
  // QEMU reports a refused rule only as printed text. The same text comes when QEMU still holds the
  // rule from before this process started, which counts as made.
  std::vector<std::string> table{"usernet"};
  auto usernet = co_await qemuApi->Execute("info", std::move(table));
  if (usernet && UsernetListsRule(*usernet, network, port, guestHost, port)) co_return std::nullopt;
  co_return Error{withoutTrailingSpace(std::move(*printed))};
}

bool QemuHostFwd::Forwarded(std::string_view network, int port) const {
  const Flags* flags = flagsOf(network);
  return flags && port >= 0 && port < static_cast<int>(flags->size()) && (*flags)[port].load();
}

void QemuHostFwd::Forget(std::string_view network, int port) {
  Flags* flags = flagsOf(network);
  if (flags && port >= 0 && port < static_cast<int>(flags->size())) (*flags)[port].store(false);
}

HostForwardPorts QemuHostFwd::HostForwardInfo() const {
  HostForwardPorts ports;
  for (int p = 0; p < static_cast<int>(tcpFwd.size()); ++p) {
    if (tcpFwd[p].load()) ports.tcp.push_back(p);
    if (udpFwd[p].load()) ports.udp.push_back(p);
  }
  return ports;
}

runtime::Result<std::unique_ptr<QemuHostFwd>> NewQemuHostFwdService(asio::any_io_executor ex,
                                                                    std::chrono::milliseconds responseTimeout) {
  auto api = NewSocketQmp(ex, "tcp", "127.0.0.1:" + std::to_string(kMonitorPort), responseTimeout);
  if (!api) return std::unexpected(api.error());
  return std::make_unique<QemuHostFwd>(std::move(ex), std::move(*api));
}

forward::QemuHostForwardFunc MakeHostForwardCallback(QemuHostFwd& hostfwd, std::string vmAddr) {
  return [&hostfwd, vmAddr = std::move(vmAddr)](std::string_view network, int port) {
    return requestForward(hostfwd, vmAddr, std::string(network), port);
  };
}

forward::QemuHostForgetFunc MakeHostForgetCallback(QemuHostFwd& hostfwd) {
  return [&hostfwd](std::string_view network, int port) { hostfwd.Forget(network, port); };
}

}  // namespace ondavel::qemu
