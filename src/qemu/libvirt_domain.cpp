#include "qemu/libvirt_domain.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <libvirt/libvirt-qemu.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "log/logger.hpp"

namespace ondavel::qemu {

namespace {

using runtime::Error;

// At Debug, as the QMP monitor's: each command and its reply.
log::Logger& libvirtLogger = log::GetLogger("qemu-libvirt", log::Level::Debug);

// libvirt prints every failure on standard error unless told otherwise; ours are logged where
// they are handled.
void quietLibvirt() {
  static std::once_flag once;
  std::call_once(once, [] {
    virInitialize();  // before any other call, as a program with threads must
    virSetErrorFunc(nullptr, [](void*, virErrorPtr) {});
  });
}

Error lastError(const std::string& what) {
  const char* text = virGetLastErrorMessage();
  return Error{what + ": " + (text ? text : "unknown libvirt error")};
}

bool noSuchDomain() {
  virErrorPtr err = virGetLastError();
  return err && err->code == VIR_ERR_NO_DOMAIN;
}

}  // namespace

// libvirt's connection and the session's domain. Only the worker's thread touches it.
struct LibvirtDomain::Link {
  explicit Link(std::string domain) : domain(std::move(domain)) {}
  ~Link() {
    endSession();
    if (conn) virConnectClose(conn);
  }

  // The domain, on the kept connection or, when the daemon dropped that one, on a new one.
  runtime::MaybeError find() {
    endSession();
    auto err = lookup();
    if (err && conn && virConnectIsAlive(conn) != 1) {
      virConnectClose(conn);
      conn = nullptr;
      err = lookup();
    }
    return err;
  }

  // By name, else by UUID.
  runtime::MaybeError lookup() {
    if (!conn && !(conn = virConnectOpen(nullptr))) return lastError("failed to connect to libvirt");
    dom = virDomainLookupByName(conn, domain.c_str());
    if (dom) return std::nullopt;
    Error err = lastError("domain " + domain);
    if (noSuchDomain()) dom = virDomainLookupByUUIDString(conn, domain.c_str());
    if (dom) return std::nullopt;
    return err;
  }

  runtime::Result<std::string> xml() {
    char* text = virDomainGetXMLDesc(dom, 0);
    if (!text) return std::unexpected(lastError("domain " + domain));
    std::string copy(text);
    std::free(text);
    return copy;
  }

  // A session on a running domain: the netdev its QEMU has for the user interface.
  runtime::Result<std::string> open() {
    if (auto err = find()) return std::unexpected(*err);
    const int active = virDomainIsActive(dom);
    if (active != 1) {
      Error err = active == 0 ? Error{"domain " + domain + " is not running"} : lastError("domain " + domain);
      endSession();
      return std::unexpected(err);
    }
    auto description = xml();
    auto found = description ? UserInterfaceOf(*description, domain) : std::unexpected(description.error());
    if (!found) {
      endSession();
      return std::unexpected(found.error());
    }
    return found->netdev;
  }

  runtime::Result<std::string> command(const std::string& line) {
    if (!dom) return std::unexpected(Error{"no monitor session"});
    char* reply = nullptr;
    if (virDomainQemuMonitorCommand(dom, line.c_str(), &reply, VIR_DOMAIN_QEMU_MONITOR_COMMAND_HMP) != 0) {
      return std::unexpected(lastError("domain " + domain));
    }
    std::string text(reply ? reply : "");
    std::free(reply);
    return text;
  }

  void endSession() {
    if (dom) virDomainFree(dom);
    dom = nullptr;
  }

  std::string domain;
  virConnectPtr conn = nullptr;
  virDomainPtr dom = nullptr;
};

LibvirtDomain::LibvirtDomain(runtime::OffLoopWorker& worker, std::string domain)
    : worker(worker), link(std::make_shared<Link>(std::move(domain))) {
  quietLibvirt();
}

LibvirtDomain::~LibvirtDomain() = default;

asio::awaitable<runtime::MaybeError> LibvirtDomain::Connect() {
  co_await mu.Lock();
  auto open = [link = link] { return link->open(); };
  auto opened = co_await worker.Run(std::move(open));
  if (!opened) {
    // Once per change, not once per request: a stopped domain is answered for every client.
    if (!away) libvirtLogger.Warn("libvirt domain not serving", {log::String("domain", link->domain), log::Err(opened.error())});
    away = true;
    mu.Unlock();
    co_return opened.error();
  }
  if (away) libvirtLogger.Info("libvirt domain serving again", {log::String("domain", link->domain)});
  away = false;
  netdev = std::move(*opened);
  co_return std::nullopt;
}

// The session's domain handle is let go by the next session's lookup (or with the link): no trip
// to the worker for it.
asio::awaitable<runtime::MaybeError> LibvirtDomain::Disconnect() {
  mu.Unlock();
  co_return std::nullopt;
}

asio::awaitable<runtime::Result<std::string>> LibvirtDomain::Execute(std::string command,
                                                                     std::vector<std::string> args) {
  std::string line = command;
  if (command == "hostfwd_add" || command == "hostfwd_remove") line += " " + netdev;
  for (const auto& arg : args) line += " " + arg;
  auto run = [link = link, line] { return link->command(line); };
  auto reply = co_await worker.Run(std::move(run));
  if (reply) libvirtLogger.Debug("hmp over libvirt executed", {log::String("command", line), log::String("resp", *reply)});
  co_return reply;
}

runtime::Result<std::string> ReadDomainXml(const std::string& domain) {
  quietLibvirt();
  LibvirtDomain::Link link(domain);
  if (auto err = link.find()) return std::unexpected(*err);
  return link.xml();
}

}  // namespace ondavel::qemu
