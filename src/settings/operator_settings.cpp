/*
 * Reads the environment through a caller's function into one settings value, stopping at the first
 * value that cannot be used and returning its name, text and reason. The listen addresses are read
 * before the metrics address, because the metrics port is checked against the ports they occupy.
 * Unset and empty variables leave the defaults in place.
 */
#include "settings/operator_settings.hpp"

#include <algorithm>
#include <string>

#include "protocol.hpp"

#include "settings/listen_addresses.hpp"
#include "settings/metrics_address.hpp"

namespace ondavel::settings {

namespace {

// Why `port` cannot serve the metrics, if it is one the service or its monitor listens on: taken
// first, it would keep the other from starting.
std::optional<std::string> portTheServiceNeeds(std::uint16_t port, const std::vector<ListenAddress>& listen) {
  if (port == protocol::kMonitorPort) return "port " + std::to_string(port) + " is QEMU's monitor";
  // With no listen entry this still holds the designed service port, so a metrics address on it is
  // refused too.
  const std::vector<std::uint16_t> own = ServicePorts(listen);
  if (std::ranges::find(own, port) != own.end()) {
    return "port " + std::to_string(port) + " is the service's own";
  }
  return std::nullopt;
}

}  // namespace

std::expected<OperatorSettings, BadSetting> ReadOperatorSettings(
    const std::function<const char*(const char*)>& getenv) {
  OperatorSettings s;
  auto value = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (auto v = value("ONDAVEL_LISTEN")) {
    auto parsed = ParseListenAddresses(*v);
    if (!parsed) return std::unexpected(BadSetting{"ONDAVEL_LISTEN", *v, parsed.error().text});
    s.listen = std::move(*parsed);
  }
  if (auto v = value("ONDAVEL_PORTS")) {
    auto parsed = PortSet::Parse(*v);
    if (!parsed) return std::unexpected(BadSetting{"ONDAVEL_PORTS", *v, parsed.error().text});
    s.ports = std::move(*parsed);
  }
  if (auto v = value("ONDAVEL_METRICS")) {
    auto parsed = ParseMetricsAddress(*v);
    if (!parsed) return std::unexpected(BadSetting{"ONDAVEL_METRICS", *v, parsed.error().text});
    if (auto taken = portTheServiceNeeds(parsed->port(), s.listen)) {
      return std::unexpected(BadSetting{"ONDAVEL_METRICS", *v, *taken});
    }
    s.metrics = *parsed;
  }
  s.libvirtDomain = value("ONDAVEL_LIBVIRT_DOMAIN");
  // An unset variable gives an empty optional, which compares unequal to "y", so the switch stays
  // off.
  s.loopbackRules = value("ONDAVEL_LOOPBACK_RULES") == "y";
  s.accessLog = value("ONDAVEL_ACCESS_LOG") == "y";
  return s;
}

}  // namespace ondavel::settings
