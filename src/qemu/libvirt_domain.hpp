// A libvirt domain as the monitor: human-monitor commands go to the domain's QEMU through libvirt's
// client library, over one kept connection to the daemon (LIBVIRT_DEFAULT_URI, as libvirt's own
// tools take it). libvirt's calls block, so they run on the service's worker thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qemu/domain_xml.hpp"
#include "qemu/monitor.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/off_loop_worker.hpp"

namespace ondavel::qemu {

class LibvirtDomain final : public Monitor {
 public:
  // `domain`: a name or a UUID.
  LibvirtDomain(runtime::OffLoopWorker& worker, std::string domain);
  ~LibvirtDomain() override;
  LibvirtDomain(const LibvirtDomain&) = delete;
  LibvirtDomain& operator=(const LibvirtDomain&) = delete;

  // Takes the monitor lock and keeps it when the domain runs; its user interface is read anew, so
  // rules go to the netdev the running QEMU has. A connection the daemon dropped is opened again.
  asio::awaitable<runtime::MaybeError> Connect() override;
  asio::awaitable<runtime::MaybeError> Disconnect() override;
  // hostfwd_add and hostfwd_remove name the domain's user netdev, so a domain with several
  // interfaces has its rules on the right one.
  asio::awaitable<runtime::Result<std::string>> Execute(std::string command, std::vector<std::string> args) override;

  struct Link;

 private:
  runtime::OffLoopWorker& worker;
  std::shared_ptr<Link> link;  // libvirt's side, used on the worker's thread only
  std::string netdev;          // the session's
  bool away = false;           // the last session could not be had: logged once per change
  runtime::AsyncMutex mu;
};

// The domain's XML as libvirt has it now, read at start-up (blocking; before the loop serves).
runtime::Result<std::string> ReadDomainXml(const std::string& domain);

}  // namespace ondavel::qemu
